#pragma once
// The manager's migration list and the runner built from it.
//
//   auto deps = data::field_encryption_deps(cfg);
//   auto runner = manager::internal::migrations::new_runner(conn, manager::config::kBuildVersion, deps);
//   if (!runner) ...;  // a target that does not parse: "provideDBMigrationManager: version parse failed"
//   KV_CHECK((*runner)->migrate());
//
// Tests migrate a fresh database with migrate_fresh() (fresh.hpp).

#include <memory>
#include <string_view>
#include <vector>

#include "common/backend/migrations/runner.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

using ::tools::platform::Result;

// The 61 migrations in registration order: the baseline 1.0.0.0, then the 60 versioned ones.
std::vector<::migrations::Migration> all(const data::FieldEncryptionDeps& deps);

// The runner for the target version with every migration registered. Fails when the target does not
// parse, when the dependencies of the field encryption are missing, or on a double registration.
Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn, std::string_view target,
                                                         const data::FieldEncryptionDeps& deps,
                                                         ::migrations::LogFn log = {});

}  // namespace manager::internal::migrations
