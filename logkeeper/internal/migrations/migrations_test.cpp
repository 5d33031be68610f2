/*
 * Runs the migrations against a PostgreSQL database, up to the newest version and then down in two
 * stages, checking data after each. The stages share one database, so the later counts depend on
 * the rows inserted earlier.
 */
#include "logkeeper/internal/migrations/migrations.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace logkeeper::internal::migrations {
namespace {

// The query must name its result n. A failed query is reported and gives -1, which no expected
// count equals.
std::int64_t count(::tools::db::Conn& c, const std::string& sql) {
  auto r = c.query_row(::tools::testing::test_ctx(), sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what());
  return r ? *r->get<std::int64_t>("n") : -1;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void migrate_to(::tools::db::Conn& c, std::string_view v, bool down = false) {
  auto runner = new_runner(c, v, [](const std::string&) {});
  ASSERT_TRUE(runner.has_value()) << runner.error().what();
  auto st =
      down ? (*runner)->downgrade(::tools::testing::test_ctx()) : (*runner)->migrate(::tools::testing::test_ctx());
  ASSERT_TRUE(st.has_value()) << st.error().what();
}

TEST(LogkeeperMigrations, TranslationsAndDowngrades) {
  ::tools::testing::PgDatabase pg;
  auto c = pg.connect();
  migrate_to(*c, "1.0.0.4");
  // 46 base rows plus 5 global-theme rows.
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM action_translate"), 51);
  auto runner = new_runner(*c, "1.0.0.4", [](const std::string&) {});
  EXPECT_EQ(*(*runner)->check(::tools::testing::test_ctx()), ::migrations::Fulfilment::Fulfilled);

  // The initiator is the three names; a missing middle name gives none; a missing user keeps the record.
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), R"sql(
INSERT INTO app_users_read_only (id, first_name, middle_name, last_name) VALUES (1, 'Ivan', 'Petrovich', 'Sidorov'),
  (2, 'Anna', NULL, 'Ivanova');
INSERT INTO logging (create_date, action, user_id, module_name) VALUES (now(), 'Login', 1, 'manager'),
  (now(), 'Login', 2, 'manager'), (now(), 'Login', 3, 'manager');)sql"));
  auto rows = c->query(::tools::testing::test_ctx(), "SELECT user_id, initiator FROM view_logging ORDER BY user_id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  // Ordering by user_id ties rows 0, 1 and 2 to users 1, 2 and 3.
  EXPECT_EQ(*rows->rows[0].get<std::string>("initiator"), "Sidorov Ivan Petrovich");
  EXPECT_FALSE(rows->rows[1].get_opt<std::string>("initiator")->has_value());
  EXPECT_FALSE(rows->rows[2].get_opt<std::string>("initiator")->has_value());

  migrate_to(*c, "1.0.0.3", true);
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM action_translate"), 46);
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM action_translate WHERE action LIKE 'GlobalTheme%'"), 0);

  migrate_to(*c, "1.0.0.2", true);
  // The catalogue is asked because the table itself should be gone.
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'action_translate'"), 0);
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM view_logging WHERE initiator IS NOT NULL"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM logging"), 3);
}

}  // namespace
}  // namespace logkeeper::internal::migrations
