#pragma once
// Trace propagation shared by every transport (HTTP, AMQP): the span identity a Ctx carries, and the
// W3C trace-context propagator that writes it into, and reads it from, a message's text headers.
//
//   Ctx child = ctx.with_value(std::make_shared<SpanContext>(SpanContext::child_of(ctx.value<SpanContext>())));
//   MapCarrier headers;                   // or a transport's own TextMapCarrier
//   propagator.Inject(child, headers);   // "traceparent", "tracestate"
//   Ctx remote = propagator.Extract(ctx, headers);
//
// The module knows no transport: a transport adapts its header type to TextMapCarrier. There is no
// process-wide propagator: a service's composition root hands its own (the runtime's `tracer`) to every
// transport that reads or writes trace headers.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::tracing {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;
  bool remote = false;

  // A span context is valid when neither identifier is all zeros.
  bool valid() const;
  std::string trace_id_hex() const;
  std::string span_id_hex() const;
  // A new random context (trace id and flags kept when parent is valid).
  static SpanContext child_of(const SpanContext* parent);
};

// The tracestate a context carries (kept beside the span context).
struct TraceState {
  std::string value;
};

// A message's headers as text keys and values.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value when present; empty otherwise.
  virtual std::string Get(const std::string& key) const = 0;
  virtual void Set(const std::string& key, const std::string& value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a plain map (tests, or a transport that collects headers first).
class MapCarrier : public TextMapCarrier {
 public:
  std::string Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) override { m_[key] = value; }
  std::vector<std::string> Keys() const override;
  const std::map<std::string, std::string>& map() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const tools::platform::Ctx& ctx, TextMapCarrier& carrier) const = 0;
  // A child of ctx carrying the remote span context found in the carrier (ctx unchanged when none).
  virtual tools::platform::Ctx Extract(const tools::platform::Ctx& ctx, const TextMapCarrier& carrier) const = 0;
};

// "traceparent" = 00-<trace id>-<span id>-<flags>, and "tracestate" passed through.
class W3CPropagator : public TextMapPropagator {
 public:
  void Inject(const tools::platform::Ctx& ctx, TextMapCarrier& carrier) const override;
  tools::platform::Ctx Extract(const tools::platform::Ctx& ctx, const TextMapCarrier& carrier) const override;
};

}  // namespace tools::tracing
