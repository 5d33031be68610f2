#include "manager/backend/internal/migrations/schema_check.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace mm = manager::internal::migrations;

namespace {

TEST(SchemaCheck, StopsOrWarnsUntilTheSchemaIsComplete) {
  tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  auto deps = mm::data::field_encryption_deps(manager::config::Config{});
  auto runner = std::move(*mm::new_runner(*conn, "1.7.0.1", deps, [](const std::string&) {}));
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };

  auto stopped = mm::check_schema(*runner, false, warn);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(),
            "checkDB migrations not fulfilled: found not completed forthcoming migrations, consider migrating");
  EXPECT_EQ(warnings, std::vector<std::string>{"Migrations not fulfilled, use flag --force to start anyway"});

  warnings.clear();
  ASSERT_TRUE(mm::check_schema(*runner, true, warn));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"found not completed forthcoming migrations, consider migrating",
                                      "Force start, you must repair database and restart app in standard mode"}));

  ASSERT_TRUE(runner->migrate(::tools::testing::test_ctx()));
  warnings.clear();
  ASSERT_TRUE(mm::check_schema(*runner, false, warn));
  EXPECT_TRUE(warnings.empty());

  // A database newer than the build.
  auto older = std::move(*mm::new_runner(*conn, "1.6.0.1", deps, [](const std::string&) {}));
  auto behind = mm::check_schema(*older, false, warn);
  ASSERT_FALSE(behind);
  EXPECT_NE(behind.error().what().find("target version falls behind migrations"), std::string::npos);
}

}  // namespace
