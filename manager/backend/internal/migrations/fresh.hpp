#pragma once
// Test support: a fresh metadata database brought to the build's version with the field encryption of a
// default configuration, as `manager migrate` leaves it.
//
//   auto migrated = manager::internal::migrations::migrate_fresh(*conn);
//   ASSERT_TRUE(migrated) << migrated.error().what();

#include <utility>

#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace manager::internal::migrations {

inline ::tools::platform::Status migrate_fresh(::tools::db::Conn& conn, ::migrations::LogFn log = {}) {
  auto runner = new_runner(conn, manager::config::kBuildVersion, data::field_encryption_deps(manager::config::Config{}),
                           std::move(log));
  if (!runner) return std::unexpected(runner.error());
  return (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
}

}  // namespace manager::internal::migrations
