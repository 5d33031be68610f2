#pragma once
// Tracing of the manager: spans live in the process only (no exporter); the propagator is W3C Trace
// Context, so a request's "traceparent" is continued and outgoing calls carry the current span.

#include <string>

#include "common/backend/tools/http/context.hpp"

namespace manager::internal::tracer {

// Sets the process-wide propagator (W3C traceparent/tracestate).
void InitTracer();

// The outermost request step: opens a server span per request, a child of the request's
// "traceparent" when it carries a valid one, and puts it on the request's context.
::tools::http::Handler Middleware(std::string service_name);

}  // namespace manager::internal::tracer
