#include "common/backend/tools/logging/trace_context.hpp"

#include <mutex>
#include <random>

namespace tools::logging {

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

std::mutex g_m;
std::function<std::string(const tools::platform::Ctx&)>& resolver() {
  static std::function<std::string(const tools::platform::Ctx&)> f;
  return f;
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

std::string trace_id_of(const tools::platform::Ctx& ctx) {
  std::function<std::string(const tools::platform::Ctx&)> f;
  {
    std::lock_guard lock(g_m);
    f = resolver();
  }
  if (f) return f(ctx);
  if (auto* sc = ctx.value<SpanContext>(); sc && sc->valid()) return sc->trace_id_hex();
  return std::string(32, '0');
}

void set_trace_id_resolver(std::function<std::string(const tools::platform::Ctx&)> f) {
  std::lock_guard lock(g_m);
  resolver() = std::move(f);
}

}  // namespace tools::logging
