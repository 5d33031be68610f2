/*
 * Turns the runner's answer into a start-up decision: go on, refuse with an error, or, when
 * forced, warn and go on.
 */
#include "common/backend/migrations/schema_check.hpp"

namespace migrations {

::tools::platform::Status check_schema(Runner& runner, bool force, const std::function<void(const std::string&)>& warn,
                                       const CheckTexts& texts) {
  auto answer = runner.check(::tools::platform::Ctx().with_timeout(kRunTimeout));
  // force overrides only an unfulfilled answer; a check that itself failed ends here regardless.
  if (!answer) return ::tools::platform::fail_wrap(answer.error(), "checkDB IsFulfilled failed");
  if (*answer == Fulfilment::Fulfilled) return {};
  std::string reason(fulfilment_text(*answer));
  if (!force) {
    warn(texts.not_fulfilled);
    return ::tools::platform::fail_wrap(::tools::platform::Error(reason), "checkDB migrations not fulfilled");
  }
  warn(reason);
  warn(texts.force_start);
  return {};
}

}  // namespace migrations
