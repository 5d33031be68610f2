#pragma once
// A message's AMQP headers seen as the text map the trace-context propagator writes and reads. The
// propagator itself (W3C "traceparent"/"tracestate") is tools/tracing's, handed in by the service.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier : public tools::tracing::TextMapCarrier {
 public:
  explicit HeadersCarrier(nlohmann::json& headers) : h_(headers) {}
  // The value when present and a text; empty otherwise.
  std::string Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) override;
  std::vector<std::string> Keys() const override;

 private:
  nlohmann::json& h_;
};

using tools::tracing::TextMapPropagator;
using tools::tracing::TraceState;
using tools::tracing::W3CPropagator;

}  // namespace tools::rabbitmq::middlewares
