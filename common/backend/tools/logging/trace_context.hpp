#pragma once
// The trace identity a context carries (the current span), as the loggers and the AMQP kit see it.
// Kept as a typed context value.

#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::logging {

// The span identity lives in tools/tracing (one for every transport); the loggers read it from here.
using SpanContext = tools::tracing::SpanContext;

// The 32 lower-case hexadecimal digits of the trace of ctx's current span (zeros without a valid span).
std::string trace_id_of(const tools::platform::Ctx& ctx);

}  // namespace tools::logging
