/*
 * Puts the dashboard's migrations in order and runs them against a connection. all() calls the
 * factories, handing Deps to those that reach outside the schema; new_runner() registers that list
 * for a target version, and migrate() runs the runner and then settles replaced storage files.
 * Callers should pass the same Deps to new_runner() and migrate(), since the cleanup is shared
 * between them.
 */
#include "dashboard/backend/internal/migrations/migrations.hpp"

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

std::vector<::migrations::Migration> all(const Deps& deps) {
  std::vector<::migrations::Migration> list;
  // The braced list needs one element type, so it can hold only factories without parameters; one
  // that takes Deps has to be pushed by itself, at its place in the order.
  for (auto make : {&initial_migration, &migration_1_0_3_1, &migration_1_0_3_2, &migration_1_0_4_1, &migration_1_0_4_2,
                    &migration_1_0_5_1, &migration_1_0_5_2, &migration_1_0_7_0, &migration_1_0_7_1, &migration_1_0_7_2,
                    &migration_1_0_7_3, &migration_1_0_8_1, &migration_1_0_8_3, &migration_1_0_8_4, &migration_1_0_8_5,
                    &migration_1_0_12_1, &migration_1_0_14_1, &migration_1_0_14_2}) {
    list.push_back(make());
  }
  list.push_back(migration_1_1_0_1(deps));
  list.push_back(migration_1_1_0_2());
  list.push_back(migration_1_1_2_1());
  list.push_back(migration_1_1_2_2());
  list.push_back(migration_1_1_3_1());
  list.push_back(migration_1_1_3_2());
  list.push_back(migration_1_1_3_3());
  list.push_back(migration_1_3_0_1());
  list.push_back(migration_1_3_0_2());
  list.push_back(migration_1_4_0_1());
  list.push_back(migration_1_4_0_2());
  list.push_back(migration_1_4_0_3());
  list.push_back(migration_1_4_0_4());
  list.push_back(migration_1_4_0_5());
  list.push_back(migration_1_4_0_6());
  list.push_back(migration_1_4_0_7());
  list.push_back(migration_1_4_0_8(deps));
  list.push_back(migration_1_4_0_10());
  list.push_back(migration_1_4_0_15());
  list.push_back(migration_1_5_0_2());
  list.push_back(migration_1_5_0_3());
  list.push_back(migration_1_5_0_4(deps));
  list.push_back(migration_1_5_0_5());
  list.push_back(migration_1_7_0_1());
  list.push_back(migration_1_7_0_2());
  list.push_back(migration_1_7_0_3());
  list.push_back(migration_1_7_0_4());
  list.push_back(migration_1_7_0_5());
  // Installation is registered before the update, so a package installed in a pass is offered to
  // the update in that same pass.
  list.push_back(default_components_initial(deps));
  list.push_back(default_components_update(deps));
  return list;
}

::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log, const Deps& deps) {
  auto v = ::migrations::Version::parse(std::string(target));
  if (!v) return std::unexpected(v.error());
  auto runner = std::make_unique<::migrations::Runner>(conn, *v, std::move(log));
  for (auto& m : all(deps)) {
    if (auto st = runner->register_migration(std::move(m)); !st) return std::unexpected(st.error());
  }
  return runner;
}

::tools::platform::Status migrate(const ::tools::platform::Ctx& ctx, ::migrations::Runner& runner,
                                  ::tools::db::Conn& conn, const Deps& deps) {
  auto st = runner.migrate(ctx);
  // Settling also runs after a failed migrate, because earlier migrations of the pass may have
  // committed and replaced files.
  if (!deps.cleanup) return st;
  auto settled = deps.cleanup->settle(ctx, conn);
  return st ? settled : st;
}

}  // namespace dashboard::internal::migrations
