#pragma once
// The start-up check of a service's metadata schema against its build's migration list, with the
// service's own warning texts.

#include <functional>
#include <string>

#include "common/backend/migrations/runner.hpp"

namespace migrations {

struct CheckTexts {
  std::string not_fulfilled;  // warned when the schema is behind and --force is not given
  std::string force_start;    // warned after the reason when --force is given
};

// Fulfilled: success. Not fulfilled without force: warns texts.not_fulfilled and fails with
// "checkDB migrations not fulfilled: <reason>". With force: warns the reason, then texts.force_start, and
// succeeds. A database error of the check fails with "checkDB IsFulfilled failed: <error>".
::tools::platform::Status check_schema(Runner& runner, bool force, const std::function<void(const std::string&)>& warn,
                                       const CheckTexts& texts);

}  // namespace migrations
