#pragma once
// The notification store's schema: the baseline (notifications with an info flag, references, the
// users ignoring info, the view) and 1.0.0.1 (the info flag becomes a level).

#include <memory>
#include <string_view>
#include <vector>

#include "common/backend/migrations/runner.hpp"

namespace services::notifications::internal::migrations {

std::vector<::migrations::Migration> all();
::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log = {});

}  // namespace services::notifications::internal::migrations
