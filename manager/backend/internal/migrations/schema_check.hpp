#pragma once
// The start-up check of the metadata schema against the build's migration list.

#include <functional>
#include <string>

#include "common/backend/migrations/runner.hpp"

namespace manager::internal::migrations {

inline constexpr const char* kNotFulfilledWarning = "Migrations not fulfilled, use flag --force to start anyway";
inline constexpr const char* kForceStartWarning =
    "Force start, you must repair database and restart app in standard mode";

// Fulfilled: success. Not fulfilled without force: warns kNotFulfilledWarning and fails with
// "checkDB migrations not fulfilled: <reason>". With force: warns the reason, then kForceStartWarning, and
// succeeds. A database error of the check fails with "checkDB IsFulfilled failed: <error>".
::tools::platform::Status check_schema(::migrations::Runner& runner, bool force,
                                       const std::function<void(const std::string&)>& warn);

}  // namespace manager::internal::migrations
