#pragma once
// The trace identity a context carries (the current span), as the loggers and the AMQP kit see it.
// Kept as a typed context value; the process's tracer may also install its own resolver for log lines.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::logging {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;
  bool remote = false;

  // A span context is valid when neither identifier is all zeros.
  bool valid() const;
  std::string trace_id_hex() const;
  std::string span_id_hex() const;
  // A new random context (trace id kept when parent is valid).
  static SpanContext child_of(const SpanContext* parent);
};

// The 32 lower-case hexadecimal digits of the trace of ctx's current span (zeros without a valid span).
std::string trace_id_of(const tools::platform::Ctx& ctx);
// Replaces how trace_id_of finds the trace (for a tracer with its own context value).
void set_trace_id_resolver(std::function<std::string(const tools::platform::Ctx&)> f);

}  // namespace tools::logging
