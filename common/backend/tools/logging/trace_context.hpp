#pragma once
// The trace identity a context carries (the current span), as the loggers and the AMQP kit see it.
// Kept as a typed context value; the process's tracer may also install its own resolver for log lines.

#include <functional>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::logging {

// The span identity lives in tools/tracing (one for every transport); the loggers read it from here.
using SpanContext = tools::tracing::SpanContext;

// The 32 lower-case hexadecimal digits of the trace of ctx's current span (zeros without a valid span).
std::string trace_id_of(const tools::platform::Ctx& ctx);
// Replaces how trace_id_of finds the trace (for a tracer with its own context value).
void set_trace_id_resolver(std::function<std::string(const tools::platform::Ctx&)> f);

}  // namespace tools::logging
