/*
 * Puts the manager's migrations in one list and builds a runner from it. The all function calls
 * one factory per version, and new_runner takes that list, checks its inputs and hands the
 * migrations over one at a time. Nothing here touches the tables: a runner comes back ready, and
 * the caller starts the work on it. The first failure ends new_runner, so a caller gets either a
 * runner holding the whole list or an error.
 */
#include "manager/backend/internal/migrations/list.hpp"

#include "manager/backend/internal/migrations/data/steps.hpp"
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

std::vector<Migration> all(const data::FieldEncryptionDeps& deps) {
  return {
      initialMigration(),          migrationVersion_1_0_0_3(),  migrationVersion_1_0_1_0(),
      migrationVersion_1_0_3_1(),  migrationVersion_1_0_3_2(),  migrationVersion_1_0_4_3(),
      migrationVersion_1_0_4_4(),  migrationVersion_1_0_4_5(),  migrationVersion_1_0_4_6(),
      migrationVersion_1_0_4_7(),  migrationVersion_1_0_5_1(),  migrationVersion_1_0_5_2(),
      migrationVersion_1_0_7_1(),  migrationVersion_1_0_7_2(),  migrationVersion_1_0_7_3(deps),
      migrationVersion_1_0_7_4(),  migrationVersion_1_0_7_5(),  migrationVersion_1_0_7_6(),
      migrationVersion_1_0_8_1(),  migrationVersion_1_0_8_2(),  migrationVersion_1_0_8_3(),
      migrationVersion_1_0_8_4(),  migrationVersion_1_0_10_1(), migrationVersion_1_0_11_1(),
      migrationVersion_1_0_11_2(), migrationVersion_1_0_12_1(), migrationVersion_1_0_12_2(),
      migrationVersion_1_0_12_3(), migrationVersion_1_0_13_1(), migrationVersion_1_0_13_2(),
      migrationVersion_1_0_13_3(), migrationVersion_1_0_13_4(), migrationVersion_1_0_13_5(),
      migrationVersion_1_0_13_6(), migrationVersion_1_0_13_7(), migrationVersion_1_0_13_8(),
      migrationVersion_1_0_14_1(), migrationVersion_1_0_14_2(), migrationVersion_1_0_14_3(),
      migrationVersion_1_0_14_4(), migrationVersion_1_0_14_5(), migrationVersion_1_0_14_6(),
      migrationVersion_1_0_14_7(), migrationVersion_1_0_14_8(), migrationVersion_1_1_0_1(),
      migrationVersion_1_1_2_1(),  migrationVersion_1_1_2_2(),  migrationVersion_1_1_2_5(),
      migrationVersion_1_1_2_6(),  migrationVersion_1_1_2_7(),  migrationVersion_1_1_2_8(),
      migrationVersion_1_4_0_1(),  migrationVersion_1_4_0_2(),  migrationVersion_1_5_0_1(),
      migrationVersion_1_5_0_2(),  migrationVersion_1_5_0_3(),  migrationVersion_1_5_0_4(),
      migrationVersion_1_5_0_5(),  migrationVersion_1_5_0_6(),  migrationVersion_1_6_0_1(),
      migrationVersion_1_7_0_1(),
  };
}

Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn, std::string_view target,
                                                         const data::FieldEncryptionDeps& deps,
                                                         ::migrations::LogFn log) {
  auto version = ::migrations::Version::parse(target);
  if (!version) return ::tools::platform::fail_wrap(version.error(), "provideDBMigrationManager");
  if (auto ok = data::check_field_encryption_deps(deps); !ok) return std::unexpected(ok.error());
  auto runner = std::make_unique<::migrations::Runner>(conn, *version, std::move(log));
  for (auto& m : all(deps)) {
    // The vector is a temporary that lives until the loop ends, so its elements can be moved from.
    // On an error the unique_ptr frees the half-filled runner.
    if (auto ok = runner->register_migration(std::move(m)); !ok) return std::unexpected(ok.error());
  }
  return runner;
}

}  // namespace manager::internal::migrations
