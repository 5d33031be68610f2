#pragma once
// The dashboard's schema as its ordered list of migrations (the baseline 1.0.0.0, then the versioned
// ones); each migration is one unit of this folder.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "dashboard/backend/internal/migrations/default_components.hpp"

namespace dashboard::internal::migrations {

// What the migrations with program logic reach outside the schema.
struct Deps {
  // The component service's operations (1.1.0.1); empty: a stand-in whose every call fails.
  std::shared_ptr<DefaultComponents> components;
  // Paths of the system component packages (1.1.0.1).
  std::vector<std::string> packages;
  // Where the component migrations stage replaced storage files; empty: they are kept.
  std::shared_ptr<StorageCleanup> cleanup;
  // Waits until the manager answers (the repeatable component migrations); empty: no wait.
  std::function<::tools::platform::Status(const ::tools::platform::Ctx&)> wait_for_manager;
  // Drops the filter mirror's synchronisation status (1.4.0.8); empty: nothing to drop.
  std::function<::tools::platform::Status(const ::tools::platform::Ctx&)> drop_filter_sync;
  // Where the component migrations print their lines; empty: print_dated_line (standard error).
  PrintFn print;
  // The application log the migrations write their own lines to (1.5.0.4); empty: they write none.
  std::shared_ptr<::tools::logging::Logger> log;
};

// The back-off of the wait for the manager: sigmoid, at most 5 s, steepness 0.5, midpoint 15; no limit on
// attempts.
::tools::backoff::SigmoidBackoff manager_wait_backoff();

// What the repeatable component migrations wait with: asks alive() until it answers true; after each false
// answer writes "Manager is not alive, waiting..." at info level and waits by the back-off. The context's
// error when it ends during a wait.
::tools::platform::Status wait_for_manager(const ::tools::platform::Ctx& ctx,
                                           const std::function<bool(const ::tools::platform::Ctx&)>& alive,
                                           const ::tools::logging::Logger& log,
                                           ::tools::backoff::SigmoidBackoff backoff = manager_wait_backoff());

// The list in registration order.
std::vector<::migrations::Migration> all(const Deps& deps = {});

// A runner over conn for the target version with every migration registered.
::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log = {},
                                                                            const Deps& deps = {});

// Migrates with the runner, then deletes the storage files the committed component migrations replaced,
// waiting for the deletions; the migration's error comes first.
::tools::platform::Status migrate(const ::tools::platform::Ctx& ctx, ::migrations::Runner& runner,
                                  ::tools::db::Conn& conn, const Deps& deps);

}  // namespace dashboard::internal::migrations
