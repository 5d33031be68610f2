#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

#include <mutex>

#include "common/backend/tools/logging/trace_context.hpp"

namespace tools::rabbitmq::middlewares {

std::string HeadersCarrier::Get(const std::string& key) const {
  if (!h_.is_object()) return "";
  auto it = h_.find(key);
  if (it == h_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
void HeadersCarrier::Set(const std::string& key, const std::string& value) {
  if (!h_.is_object()) h_ = nlohmann::json::object();
  h_[key] = value;
}
std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> out;
  if (!h_.is_object()) return out;
  for (auto it = h_.begin(); it != h_.end(); ++it) out.push_back(it.key());
  return out;
}

namespace {
template <size_t N>
bool parse_hex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != N * 2) return false;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < N; ++i) {
    int hi = v(s[2 * i]), lo = v(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}
}  // namespace

void W3CPropagator::Inject(const tools::platform::Ctx& ctx, HeadersCarrier& carrier) const {
  auto* sc = ctx.value<tools::logging::SpanContext>();
  if (!sc || !sc->valid()) return;
  carrier.Set("traceparent", "00-" + sc->trace_id_hex() + "-" + sc->span_id_hex() + (sc->flags & 1 ? "-01" : "-00"));
  if (auto* ts = ctx.value<TraceState>(); ts && !ts->value.empty()) carrier.Set("tracestate", ts->value);
}

tools::platform::Ctx W3CPropagator::Extract(const tools::platform::Ctx& ctx, const HeadersCarrier& carrier) const {
  std::string tp = carrier.Get("traceparent");
  // version "00": 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters.
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
  if (tp.substr(0, 2) == "ff") return ctx;
  tools::logging::SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!parse_hex(std::string_view(tp).substr(3, 32), sc.trace_id) ||
      !parse_hex(std::string_view(tp).substr(36, 16), sc.span_id) ||
      !parse_hex(std::string_view(tp).substr(53, 2), flags) || !sc.valid())
    return ctx;
  sc.flags = flags[0];
  sc.remote = true;
  auto out = ctx.with_value(std::make_shared<tools::logging::SpanContext>(sc));
  std::string ts = carrier.Get("tracestate");
  if (!ts.empty()) out = out.with_value(std::make_shared<TraceState>(TraceState{ts}));
  return out;
}

namespace {
std::mutex g_m;
std::shared_ptr<TextMapPropagator>& slot() {
  static std::shared_ptr<TextMapPropagator> p = std::make_shared<W3CPropagator>();
  return p;
}
}  // namespace

std::shared_ptr<TextMapPropagator> GlobalPropagator() {
  std::lock_guard lock(g_m);
  return slot();
}
void SetGlobalPropagator(std::shared_ptr<TextMapPropagator> p) {
  if (!p) return;
  std::lock_guard lock(g_m);
  slot() = std::move(p);
}

}  // namespace tools::rabbitmq::middlewares
