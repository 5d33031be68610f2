#include "common/backend/tools/logging/trace_context.hpp"

#include <mutex>

namespace tools::logging {

namespace {
std::mutex g_m;
std::function<std::string(const tools::platform::Ctx&)>& resolver() {
  static std::function<std::string(const tools::platform::Ctx&)> f;
  return f;
}
}  // namespace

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
