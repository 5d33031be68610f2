#include "common/backend/tools/logging/hooks/hooks.hpp"

namespace tools::logging::hooks {

tools::platform::Ctx with_no_publish(const tools::platform::Ctx& ctx) {
  return ctx.with_value(std::make_shared<NoPublish>());
}
bool has_no_publish(const tools::platform::Ctx& ctx) { return ctx.value<NoPublish>() != nullptr; }

}  // namespace tools::logging::hooks
