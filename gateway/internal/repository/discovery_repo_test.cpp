// The registry table on PostgreSQL: upsert by name, delete as read, old role-model values, migrations.
#include "gateway/internal/repository/discovery_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace gateway::internal::repository {
namespace {

// Each call builds its own Runner and registers the whole migration list on it again, so one test
// can go down and up in turn on the same connection.
tools::platform::Status run_to(tools::db::Conn& conn, const std::string& version, bool down) {
  ::migrations::Runner r(conn, *::migrations::Version::parse(version), [](const std::string&) {});
  for (auto& m : migrations::List()) KV_CHECK(r.register_migration(std::move(m)));
  return down ? r.downgrade(::tools::testing::test_ctx()) : r.migrate(::tools::testing::test_ctx());
}

// A failed query gives false just like a missing column. The filter is on table name alone,
// without a schema.
bool has_column(tools::db::Conn& c, const std::string& col) {
  auto rs = c.query(::tools::testing::test_ctx(),
                    "SELECT 1 FROM information_schema.columns WHERE table_name = 'service' AND column_name = ?", {col});
  return rs && !rs->rows.empty();
}

// Looks the constraint up by name in the whole database's catalog, not by the table it belongs to.
bool has_constraint(tools::db::Conn& c) {
  auto rs = c.query(::tools::testing::test_ctx(), "SELECT 1 FROM pg_constraint WHERE conname = 'constraint_name'");
  return rs && !rs->rows.empty();
}

// Member order matters: conn and repo are both built from pg, so pg is declared first, and is
// therefore destroyed last. conn serves migrations and raw SQL, while repo works on the same
// database through the pool.
struct RepoTest : ::testing::Test {
  // A fatal failure here makes gtest skip the test body, so the tests can rely on the 1.4.0
  // schema.
  void SetUp() override { ASSERT_TRUE(run_to(*conn, "1.4.0", false)); }
  tools::testing::PgDatabase pg;
  std::unique_ptr<tools::db::postgres::PgConn> conn = pg.connect();
  std::shared_ptr<Interface> repo = NewRepository(pg.pool());
  UserContext ctx;
};

// Takes a snapshot, upserts the same name again and then deletes by the snapshot. The second
// upsert must make the snapshot stale, and only a fresh read may delete the row.
TEST_F(RepoTest, DeleteOnlyTheRowAsRead) {
  Service s;
  s.Name = "svc";
  s.BackURL = "http://a";
  auto first = repo->Upsert(ctx, s);
  ASSERT_TRUE(first) << first.error().what();
  auto read = repo->GetByName(ctx, "svc");
  ASSERT_TRUE(read);
  s.BackURL = "http://b";
  auto again = repo->Upsert(ctx, s);  // the service registered again meanwhile
  ASSERT_TRUE(again);
  // The id survives the second upsert, so an id match alone would delete the new registration;
  // update_date has to tell the two apart.
  EXPECT_EQ(again->Id, first->Id);
  auto gone = repo->DeleteAsRead(ctx, *read);
  ASSERT_TRUE(gone) << gone.error().what();
  EXPECT_FALSE(*gone) << "the re-registered row stays";
  auto current = repo->GetByName(ctx, "svc");
  ASSERT_TRUE(current);
  gone = repo->DeleteAsRead(ctx, *current);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // A missing name is an error from GetByName, whereas Delete of an unknown id below succeeds with
  // an empty record, whose Id is 0.
  EXPECT_FALSE(repo->GetByName(ctx, "svc"));

  auto none = repo->Delete(ctx, 424242);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Id, 0u);
}

// The insert leaves role_model out, as a row written without one would be, and the read must still
// succeed. Text that is present but isn't JSON is a different case and must be reported.
TEST_F(RepoTest, RoleModelOfOldRowsReadsAsEmpty) {
  ASSERT_TRUE(
      conn->exec(::tools::testing::test_ctx(), "INSERT INTO service (name, type, status) VALUES ('old', 1, true)"));
  auto old = repo->GetByName(ctx, "old");
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_EQ(old->RoleModel_, models::RoleModel{});
  ASSERT_TRUE(
      conn->exec(::tools::testing::test_ctx(), "UPDATE service SET role_model = 'not json' WHERE name = 'old'"));
  // One unreadable row fails the whole list; it is neither skipped nor returned with an empty role
  // model.
  auto broken = repo->GetAll(ctx);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().what().find("models RoleModel Scan Unmarshal failed"), std::string::npos);
}

TEST_F(RepoTest, DowngradesStepByStep) {
  ASSERT_TRUE(run_to(*conn, "1.0.0.1", true));
  EXPECT_FALSE(has_column(*conn, "display_name"));
  EXPECT_TRUE(has_column(*conn, "role_model"));
  EXPECT_TRUE(has_constraint(*conn));
  ASSERT_TRUE(run_to(*conn, "1.0.0.0", true));
  EXPECT_FALSE(has_constraint(*conn));
  EXPECT_FALSE(has_column(*conn, "role_model"));
  // Migrating up again shows that the downgrades left a schema the upgrades can still be applied
  // to.
  ASSERT_TRUE(run_to(*conn, "1.4.0", false));
  EXPECT_TRUE(has_column(*conn, "display_name"));
}

}  // namespace
}  // namespace gateway::internal::repository
