#include "dashboard/backend/internal/migrations/migrations.hpp"

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

std::vector<::migrations::Migration> all() {
  std::vector<::migrations::Migration> list;
  for (auto make : {&initial_migration, &migration_1_0_3_1, &migration_1_0_3_2, &migration_1_0_4_1, &migration_1_0_4_2,
                    &migration_1_0_5_1, &migration_1_0_5_2, &migration_1_0_7_0, &migration_1_0_7_1, &migration_1_0_7_2,
                    &migration_1_0_7_3, &migration_1_0_8_1, &migration_1_0_8_3, &migration_1_0_8_4, &migration_1_0_8_5,
                    &migration_1_0_12_1, &migration_1_0_14_1, &migration_1_0_14_2}) {
    list.push_back(make());
  }
  return list;
}

::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log) {
  auto v = ::migrations::Version::parse(std::string(target));
  if (!v) return std::unexpected(v.error());
  auto runner = std::make_unique<::migrations::Runner>(conn, *v, std::move(log));
  for (auto& m : all()) {
    if (auto st = runner->register_migration(std::move(m)); !st) return std::unexpected(st.error());
  }
  return runner;
}

}  // namespace dashboard::internal::migrations
