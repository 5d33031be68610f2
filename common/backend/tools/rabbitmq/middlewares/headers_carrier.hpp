#pragma once
// A message's AMQP headers seen as the text map the trace-context propagator writes and reads, and the
// process-wide propagator (W3C "traceparent" and "tracestate" unless replaced).

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier {
 public:
  explicit HeadersCarrier(nlohmann::json& headers) : h_(headers) {}
  // The value when present and a text; empty otherwise.
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  std::vector<std::string> Keys() const;

 private:
  nlohmann::json& h_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const tools::platform::Ctx& ctx, HeadersCarrier& carrier) const = 0;
  // A child of ctx carrying the remote span context found in the carrier (ctx unchanged when none).
  virtual tools::platform::Ctx Extract(const tools::platform::Ctx& ctx, const HeadersCarrier& carrier) const = 0;
};

// "traceparent" = 00-<trace id>-<span id>-<flags>, and "tracestate" passed through.
class W3CPropagator : public TextMapPropagator {
 public:
  void Inject(const tools::platform::Ctx& ctx, HeadersCarrier& carrier) const override;
  tools::platform::Ctx Extract(const tools::platform::Ctx& ctx, const HeadersCarrier& carrier) const override;
};

// The tracestate a context carries (kept beside the span context).
struct TraceState {
  std::string value;
};

std::shared_ptr<TextMapPropagator> GlobalPropagator();
void SetGlobalPropagator(std::shared_ptr<TextMapPropagator> p);

}  // namespace tools::rabbitmq::middlewares
