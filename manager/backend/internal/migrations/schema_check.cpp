#include "manager/backend/internal/migrations/schema_check.hpp"

namespace manager::internal::migrations {

::tools::platform::Status check_schema(::migrations::Runner& runner, bool force,
                                       const std::function<void(const std::string&)>& warn) {
  auto answer = runner.check(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!answer) return ::tools::platform::fail_wrap(answer.error(), "checkDB IsFulfilled failed");
  if (*answer == ::migrations::Fulfilment::Fulfilled) return {};
  std::string reason(::migrations::fulfilment_text(*answer));
  if (!force) {
    warn(kNotFulfilledWarning);
    return ::tools::platform::fail_wrap(::tools::platform::Error(reason), "checkDB migrations not fulfilled");
  }
  warn(reason);
  warn(kForceStartWarning);
  return {};
}

}  // namespace manager::internal::migrations
