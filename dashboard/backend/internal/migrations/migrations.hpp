#pragma once
// The dashboard's schema as its ordered list of migrations (the baseline 1.0.0.0, then the versioned
// ones); each migration is one unit of this folder.

#include <memory>
#include <string_view>
#include <vector>

#include "common/backend/migrations/runner.hpp"

namespace dashboard::internal::migrations {

// The list in registration order.
std::vector<::migrations::Migration> all();

// A runner over conn for the target version with every migration registered.
::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log = {});

}  // namespace dashboard::internal::migrations
