#pragma once
// Request tracing of a service: spans live in the process only (no exporter); the propagator is the one the
// service is handed (W3C Trace Context), so a request's "traceparent" is continued and outgoing calls
// carry the current span.

#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::tracer {

// The outermost request step: opens a server span per request, a child of the request's
// "traceparent" (read with the propagator) when it carries a valid one, and puts it on the request's
// context. A null propagator is a wiring fault: the process stops ("is nil!").
::tools::http::Handler Middleware(std::string service_name,
                                  std::shared_ptr<::tools::tracing::TextMapPropagator> propagator);

}  // namespace tools::tracer
