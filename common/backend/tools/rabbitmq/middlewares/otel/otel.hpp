#pragma once
// A consumer handler that continues the producer's trace for the rest of the chain: it extracts the trace
// context from the delivery's headers, starts a consumer span named after the routing key (attributes
// "service.name" and "messaging.rabbitmq.routing_key"), runs the chain in the span's context and ends it.

#include <map>
#include <memory>
#include <string>

#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/rabbitmq/delivery_context.hpp"
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::rabbitmq::middlewares::otel {

inline constexpr const char* kTracerName = "otelamqp";

// The span a handler runs in (kept in the context beside its SpanContext).
struct Span {
  std::string name;
  std::string kind = "consumer";
  std::string tracer = kTracerName;
  std::map<std::string, std::string> attributes;
  tools::logging::SpanContext context;
  std::optional<tools::logging::SpanContext> parent;
  std::chrono::system_clock::time_point start, end;
};

struct Settings {
  std::shared_ptr<TextMapPropagator> propagator;  // required: the service's (its runtime's tracer)
  // Called with every ended span (the process has no exporter; tests and a future exporter listen here).
  std::function<void(const Span&)> on_end;
};

// A settings record without a propagator is a wiring fault: the process stops ("is nil!").
ControllerFunc Middleware(const std::string& service_name, Settings settings);

}  // namespace tools::rabbitmq::middlewares::otel
