/*
 * Checks the two methods that take an explicit handle, on a small hand-made table instead of the
 * migrated schema. The walk runs once with updates from inside the callback, then its failure
 * paths follow: a failing callback, an empty handle and a missing table. The last step drops the
 * table, so checks that need rows must come before it.
 */
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::internal::repository::datasource_repo {
namespace {

namespace pf = ::tools::platform;

TEST(DatasourceRepo, IterateFieldsAndUpdateOnOneTransaction) {
  ::tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  ASSERT_TRUE(conn->exec_script(
      ::tools::testing::test_ctx(),
      "CREATE TABLE datasource_field (id bigserial PRIMARY KEY, datasource_id bigint, name text, value text);"
      "INSERT INTO datasource_field (datasource_id, name, value) VALUES (1, 'host', 'h'), (1, 'port', NULL),"
      " (2, 'db', 'd')"));
  // The methods tested here work on the handle passed in, so a detached extractor is enough to
  // satisfy the constructor's nil check.
  auto repo = NewDatasourceRepo(::db_connector::tx::NewDetachedExtractor());
  // Keeps the row locks of the walk until the commit, so the reads and the updates form one unit.
  ASSERT_TRUE(conn->begin(::tools::testing::test_ctx()));
  ::db_connector::tx::DB tx = ::db_connector::tx::DB::borrow(*conn);
  std::vector<std::string> seen;
  Status s = repo->IterateFields(::tools::testing::test_ctx(), tx, [&](const models::DatasourceField& f) -> Status {
    seen.push_back(f.Name + "=" + f.EncryptedValue);
    // Updates the visited row through the same handle while the walk is still going on.
    return repo->UpdateFieldValue(::tools::testing::test_ctx(), tx, f.ID, "<" + f.EncryptedValue + ">");
  });
  ASSERT_TRUE(s) << s.error().what();
  ASSERT_TRUE(conn->commit(::tools::testing::test_ctx()));
  // The walk promises no order, so the result is sorted before comparing. The NULL port value
  // arrives as an empty string.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"db=d", "host=h", "port="}));
  auto rs = conn->query(::tools::testing::test_ctx(), "SELECT value FROM datasource_field ORDER BY id");
  EXPECT_EQ(*rs->rows[0].get<std::string>("value"), "<h>");

  // The first callback error ends the walk.
  int calls = 0;
  // There are three rows, so a single call shows that the walk stopped at the error.
  s = repo->IterateFields(::tools::testing::test_ctx(), tx, [&](const models::DatasourceField&) -> Status {
    ++calls;
    return pf::fail("stop");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.error().what(), "datasource_repo repo IterateFields callback failed: stop");

  s = repo->IterateFields(::tools::testing::test_ctx(), ::db_connector::tx::DB(),
                          [](const models::DatasourceField&) -> Status { return {}; });
  ASSERT_FALSE(s);
  // message() gives the outermost wrap alone, while what() above also includes the cause.
  EXPECT_EQ(s.error().message(), "datasource_repo repo IterateFields DB failed");
  // Without the table both the SELECT and the UPDATE fail in the database, which reaches the
  // statement errors of both methods.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(), "DROP TABLE datasource_field"));
  s = repo->IterateFields(::tools::testing::test_ctx(), tx,
                          [](const models::DatasourceField&) -> Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "datasource_repo repo IterateFields Query failed");
  auto u = repo->UpdateFieldValue(::tools::testing::test_ctx(), tx, 1, "x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "datasource_repo repo UpdateFieldValue Update failed");
}

}  // namespace
}  // namespace manager::internal::repository::datasource_repo
