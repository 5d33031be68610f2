#pragma once
// The start-up check of the metadata schema against the build's migration list, with the manager's texts.

#include <functional>
#include <string>

#include "common/backend/migrations/schema_check.hpp"

namespace manager::internal::migrations {

inline constexpr const char* kNotFulfilledWarning = "Migrations not fulfilled, use flag --force to start anyway";
inline constexpr const char* kForceStartWarning =
    "Force start, you must repair database and restart app in standard mode";

// ::migrations::check_schema with the texts above.
inline ::tools::platform::Status check_schema(::migrations::Runner& runner, bool force,
                                              const std::function<void(const std::string&)>& warn) {
  return ::migrations::check_schema(runner, force, warn, {kNotFulfilledWarning, kForceStartWarning});
}

}  // namespace manager::internal::migrations
