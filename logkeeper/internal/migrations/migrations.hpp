#pragma once
// Logkeeper's schema: the users mirror, the audit records with their parameters, the view with the
// initiator's name and the translations of the action names, as five ordered migrations.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/migrations/runner.hpp"

namespace logkeeper::internal::migrations {

// The list in registration order (1.0.0.0 is the baseline).
std::vector<::migrations::Migration> all();

// A runner over conn for the target version with every migration registered.
::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log = {});

struct Translation {
  const char* action;
  const char* ru;
  const char* en;
};
// The 46 rows of 1.0.0.3 and the 5 global-theme rows of 1.0.0.4.
const std::vector<Translation>& base_translations();
const std::vector<Translation>& global_theme_translations();

}  // namespace logkeeper::internal::migrations
