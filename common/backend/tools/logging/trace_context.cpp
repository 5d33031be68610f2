#include "common/backend/tools/logging/trace_context.hpp"

namespace tools::logging {

std::string trace_id_of(const tools::platform::Ctx& ctx) {
  if (auto* sc = ctx.value<SpanContext>(); sc && sc->valid()) return sc->trace_id_hex();
  return std::string(32, '0');
}

}  // namespace tools::logging
