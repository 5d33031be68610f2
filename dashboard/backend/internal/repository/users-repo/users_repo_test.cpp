/*
 * Runs the users repository against a real PostgreSQL database whose tables come from the
 * dashboard's own migrations. Two rows are inserted directly, one of them with NULL columns, and
 * then read through the pool.
 */
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::repository::users_repo {
namespace {

TEST(UsersRepo, MirrorRows) {
  ::tools::testing::PgDatabase pg;
  auto uc = ::tools::user_context::UserContext::New(::tools::testing::test_ctx());
  {
    auto conn = pg.connect();
    auto runner = migrations::new_runner(*conn, "1.7.0.5");
    ASSERT_TRUE(runner && (*runner)->migrate(uc));
    // The second row has no first name and no email, for the NULL case checked below.
    ASSERT_TRUE(conn->exec_script(uc,
                                  "INSERT INTO app_users_read_only (id, username, first_name, email) VALUES "
                                  "(1, 'ann', 'Ann', 'a@x'), (2, 'bob', NULL, NULL)"));
  }
  auto repo = NewUsersRepo(::db_connector::tx::NewDBExtractor(pg.pool()));
  EXPECT_EQ(repo->GetUsername(uc, 1).value_or(""), "ann");
  // A missing row must be a success with empty text, hence the separate check that the result
  // holds no error.
  auto none = repo->GetUsername(uc, 9);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Asked as 2, 1, 9 and answered as 1, 2: sorted by id, with the unknown 9 left out.
  auto users = repo->GetUsers(uc, {2, 1, 9});
  ASSERT_TRUE(users) << users.error().what();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at(0).username, "ann");
  EXPECT_EQ(users->at(0).email, "a@x");
  // A NULL column arrives in the record as empty text.
  EXPECT_EQ(users->at(1).first_name, "");
  // An empty list runs nothing: a repository without a database answers it.
  auto empty = NewUsersRepo(::db_connector::tx::NewDetachedExtractor())->GetUsers(uc, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace dashboard::internal::repository::users_repo
