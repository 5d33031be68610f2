#include "common/backend/tools/tracing/span_context.hpp"

#include <random>
#include <string_view>

namespace tools::tracing {

namespace {
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(N * 2);
  for (uint8_t b : a) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}
template <size_t N>
bool zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}
template <size_t N>
void fill_random(std::array<uint8_t, N>& a) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  do {
    for (auto& b : a) b = static_cast<uint8_t>(rng());
  } while (zero(a));
}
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

bool SpanContext::valid() const { return !zero(trace_id) && !zero(span_id); }
std::string SpanContext::trace_id_hex() const { return hex(trace_id); }
std::string SpanContext::span_id_hex() const { return hex(span_id); }

SpanContext SpanContext::child_of(const SpanContext* parent) {
  SpanContext c;
  if (parent && parent->valid()) {
    c.trace_id = parent->trace_id;
    c.flags = parent->flags;
  } else {
    fill_random(c.trace_id);
    c.flags = 1;
  }
  fill_random(c.span_id);
  return c;
}

std::string MapCarrier::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}
std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : m_) out.push_back(k);
  return out;
}

void W3CPropagator::Inject(const tools::platform::Ctx& ctx, TextMapCarrier& carrier) const {
  auto* sc = ctx.value<SpanContext>();
  if (!sc || !sc->valid()) return;
  carrier.Set("traceparent", "00-" + sc->trace_id_hex() + "-" + sc->span_id_hex() + (sc->flags & 1 ? "-01" : "-00"));
  if (auto* ts = ctx.value<TraceState>(); ts && !ts->value.empty()) carrier.Set("tracestate", ts->value);
}

tools::platform::Ctx W3CPropagator::Extract(const tools::platform::Ctx& ctx, const TextMapCarrier& carrier) const {
  std::string tp = carrier.Get("traceparent");
  // version "00": 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters.
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
  if (tp.substr(0, 2) == "ff") return ctx;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!parse_hex(std::string_view(tp).substr(3, 32), sc.trace_id) ||
      !parse_hex(std::string_view(tp).substr(36, 16), sc.span_id) ||
      !parse_hex(std::string_view(tp).substr(53, 2), flags) || !sc.valid())
    return ctx;
  sc.flags = flags[0];
  sc.remote = true;
  auto out = ctx.with_value(std::make_shared<SpanContext>(sc));
  std::string ts = carrier.Get("tracestate");
  if (!ts.empty()) out = out.with_value(std::make_shared<TraceState>(TraceState{ts}));
  return out;
}

}  // namespace tools::tracing
