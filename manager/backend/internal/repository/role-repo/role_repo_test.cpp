/*
 * Exercises the role repository against a freshly migrated PostgreSQL database. Test data goes in
 * through the repository where its own writes are under test, and through plain SQL on conn_ where
 * a state has to be set up or read back independently of it. The repository and the injector are
 * built on the same pool, which lets a transaction opened by the injector be picked up by
 * repository calls given its context. Calls made with ctx_ itself carry no transaction.
 */
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::role_repo {
namespace {

namespace se = ::tools::server_errors;
namespace mm = ::manager::internal::migrations;

// gtest builds a new fixture object for each test, so roles and users of one test are not seen by
// another and counts over whole tables can be exact.
class RoleRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    // A fatal failure here keeps gtest from running the test body. The streamed text is evaluated
    // only on failure, so error() is not touched when the migration succeeded.
    ASSERT_TRUE(migrated) << migrated.error().what();
    injector_ = ::db_connector::tx::NewDBInjector(pg_.pool());
    repo_ = NewRoleRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }

  // Creates a role through the repository and returns its id. Search is filled in here with
  // RoleSearch, because List matches against that column. A failed Create is reported without
  // stopping the caller.
  std::uint64_t role(const std::string& name, const std::string& description = "",
                     std::vector<models::RoleModuleRight> rights = {},
                     std::vector<models::RoleModuleAccess> access = {}) {
    models::Role r;
    r.Name = name;
    r.Description = description;
    r.Search = RoleSearch(name, description);
    auto s = repo_->Create(ctx_, r, rights, access);
    EXPECT_TRUE(s) << s.error().what();
    return r.Base.Id;
  }

  // Inserts a user straight into the table. Both dates lie one day back, so a later update_date
  // within the last hour can only come from a change made during the test. Without a role_id the
  // column is set to NULL.
  std::uint64_t user(const std::string& name, std::optional<std::uint64_t> role_id, bool deleted = false) {
    auto row = conn_->query_row(
        ::tools::testing::test_ctx(),
        "INSERT INTO app_users (create_date, update_date, username, role_id, is_deleted, first_name, last_name,"
        " middle_name) VALUES (now() - interval '1 day', now() - interval '1 day', ?, ?, ?, 'F', 'L', '')"
        " RETURNING id",
        {name, role_id ? ::tools::db::Value(static_cast<std::int64_t>(*role_id)) : ::tools::db::Value(nullptr),
         deleted});
    EXPECT_TRUE(row) << row.error().what();
    return static_cast<std::uint64_t>(*row->get<std::int64_t>("id"));
  }

  // Reads the column past the repository, deleted users included; an empty optional means the user
  // holds no role.
  std::optional<std::int64_t> role_of(std::uint64_t user_id) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), "SELECT role_id FROM app_users WHERE id = ?",
                                {static_cast<std::int64_t>(user_id)});
    return *row->get_opt<std::int64_t>("role_id");
  }

  // The statement must name its result column n.
  std::int64_t count(const std::string& sql) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql)->get<std::int64_t>("n");
  }

  ::tools::testing::PgDatabase pg_;
  // Members are destroyed in reverse order, so the connection, injector and repository go before
  // the pg_ they were obtained from.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<Repository> repo_;
  Ctx ctx_;
};

// Rows go in with the role; a code listed twice is stored twice; deleting the role row removes its rows
// and takes the role from every user who held it, deleted users included.
TEST_F(RoleRepo, RowsAreStoredWithTheRoleAndGoWithIt) {
  const auto id =
      role("analyst", "Reads", {{0, 4, false, "manager"}, {0, 4, false, "manager"}, {0, 1, false, "dashboard"}},
           {{0, false, "manager"}, {0, true, "dashboard"}});
  auto rights = *repo_->GetRoleModulesRights(ctx_, id);
  ASSERT_EQ(rights.size(), 3u);
  EXPECT_EQ(rights[0].RightCode, 4);
  EXPECT_EQ(rights[1].RightCode, 4);
  // A stored false has to come back as a value: an optional holding false is not equal to an empty
  // one.
  EXPECT_EQ(rights[0].ModuleAccess, std::optional<bool>(false));
  auto access = *repo_->GetRoleModuleAccess(ctx_, id);
  ASSERT_EQ(access.size(), 2u);

  const auto alive = user("ann", id);
  const auto gone = user("bob", id, true);
  // Deletes past the repository, so the clean-up checked below is the work of the database schema
  // and not of DeleteByIds.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "DELETE FROM role WHERE id = ?", {static_cast<std::int64_t>(id)}));
  EXPECT_TRUE(repo_->GetRoleModulesRights(ctx_, id)->empty());
  EXPECT_TRUE(repo_->GetRoleModuleAccess(ctx_, id)->empty());
  EXPECT_FALSE(role_of(alive));
  EXPECT_FALSE(role_of(gone));
}

// Names are not unique in the table, as the second "Twin" shows. The two look-ups also report a
// miss differently: GetRoleByName fails with a 404 service error, while GetRole succeeds with
// found = false.
TEST_F(RoleRepo, LookUpsByIdAndName) {
  const auto first = role("Twin");
  role("Twin");
  auto by_name = repo_->GetRoleByName(ctx_, "Twin");
  ASSERT_TRUE(by_name) << by_name.error().what();
  EXPECT_EQ(by_name->Base.Id, first);
  auto none = repo_->GetRoleByName(ctx_, "twin");
  ASSERT_FALSE(none);
  const auto* e = se::find_service_error(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 404);
  EXPECT_EQ(e->Message, "role not found");

  auto missing = repo_->GetRole(ctx_, first + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  // name checks: exact case, the role's own id excluded, 0 excludes nobody
  EXPECT_FALSE(repo_->AlreadyExists(ctx_, first, "Other"));
  // AlreadyExists also reads false when the database fails, so the checks that expect true are the
  // ones proving that the query works.
  EXPECT_TRUE(repo_->AlreadyExists(ctx_, 0, "Twin"));
  EXPECT_TRUE(repo_->AlreadyExists(ctx_, first, "Twin"));  // the second "Twin"
  const auto solo = role("Solo");
  // With its own id excluded, the single holder of a name does not clash with itself, so a role
  // can be saved under an unchanged name.
  EXPECT_FALSE(repo_->AlreadyExists(ctx_, solo, "Solo"));
  EXPECT_FALSE(repo_->AlreadyExists(ctx_, 0, "solo"));
}

// AddUserRole and ClearRoleUsers touch living users only; an empty list changes nothing.
TEST_F(RoleRepo, MembershipChangesSkipDeletedUsers) {
  const auto a = role("a");
  const auto b = role("b");
  const auto alive = user("ann", b);
  const auto gone = user("bob", b, true);
  ASSERT_TRUE(repo_->AddUserRole(ctx_, a, {}));
  EXPECT_EQ(role_of(alive), static_cast<std::int64_t>(b));
  // The id 9999 matches no user and is passed over without an error.
  ASSERT_TRUE(repo_->AddUserRole(ctx_, a, {alive, gone, 9999}));
  EXPECT_EQ(role_of(alive), static_cast<std::int64_t>(a));
  EXPECT_EQ(role_of(gone), static_cast<std::int64_t>(b));
  // Both users began with an update_date one day old. The living one was updated and the deleted
  // one skipped, hence 1.
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE update_date > now() - interval '1 hour'"), 1);
  // The one user still holding b is deleted, so this call succeeds and changes nothing.
  ASSERT_TRUE(repo_->ClearRoleUsers(ctx_, b));
  EXPECT_EQ(role_of(gone), static_cast<std::int64_t>(b));
  ASSERT_TRUE(repo_->ClearRoleUsers(ctx_, a));
  EXPECT_FALSE(role_of(alive));
}

// Lists go through view_role (no redirect_link there), search is literal for % and _, case-insensitive
// and never spans name and description; GetRole gives the stored link.
TEST_F(RoleRepo, ListsSearchLiterallyAndShowNoRedirectLink) {
  models::Role r;
  r.Name = "Отдел_продаж";
  r.Description = "100% sales";
  r.RedirectLink = "/dash/1";
  r.Search = RoleSearch(r.Name, r.Description);
  ASSERT_TRUE(repo_->Create(ctx_, r));
  role("Отделxпродаж", "100x sales");
  // Lists with the default offset 0 and limit 30. On failure it reports the error and gives an
  // empty page, so the caller can go on reading total.
  auto page = [&](const std::string& term) {
    auto p = repo_->List(ctx_, {.Search = term});
    EXPECT_TRUE(p) << p.error().what();
    return p ? *p : ListPage{};
  };
  EXPECT_EQ(page("").total, 2);
  // Were "_" a wildcard, it would also match the "x" of the second name and the total would be 2.
  // The capitals also check that Cyrillic is lower-cased.
  EXPECT_EQ(page("ОТДЕЛ_").total, 1);
  // Taken literally this occurs in "100%" alone; as a wildcard it would match "100x" too.
  EXPECT_EQ(page("0%").total, 1);
  EXPECT_EQ(page("продажx").total, 0);  // across the two fields
  auto one = page("_");
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].Role.RedirectLink, "");
  auto stored = repo_->GetRole(ctx_, r.Base.Id);
  EXPECT_EQ(stored->role.RedirectLink, "/dash/1");

  // order and paging
  for (int i = 0; i < 5; ++i) role("r" + std::to_string(i));
  // The two earlier roles hold no Latin "r", so five match. Descending they run r4, r3, r2, r1,
  // r0; offset 1 and limit 2 leave r3 and r2, while total still counts all five.
  auto p = repo_->List(ctx_, {.Search = "r", .OrderBy = "name", .OrderDirection = "DESC", .Offset = 1, .Limit = 2});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 5);
  ASSERT_EQ(p->rows.size(), 2u);
  EXPECT_EQ(p->rows[0].Role.Name, "r3");
  EXPECT_EQ(p->rows[1].Role.Name, "r2");
}

// Save writes the whole row; DeleteByIds removes roles and what hangs on them.
TEST_F(RoleRepo, SaveAndDelete) {
  const auto id = role("old", "", {{0, 2, false, "manager"}}, {{0, false, "manager"}});
  auto found = repo_->GetRole(ctx_, id);
  // Starts from the stored row because Save writes every column; a role built from scratch would
  // overwrite the fields it left unset. Search is recomputed along with the name it derives from.
  auto r = found->role;
  r.Name = "new";
  r.RedirectLink = "x";
  r.Search = RoleSearch(r.Name, r.Description);
  ASSERT_TRUE(repo_->Save(ctx_, r));
  EXPECT_EQ(repo_->GetRole(ctx_, id)->role.Name, "new");
  EXPECT_EQ(repo_->GetRole(ctx_, id)->role.RedirectLink, "x");
  // An id without a role is left out of the result and is no error.
  auto roles = repo_->GetRolesByIds(ctx_, {id, id + 50});
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  ASSERT_TRUE(repo_->DeleteByIds(ctx_, {id}));
  EXPECT_FALSE(repo_->GetRole(ctx_, id)->found);
  EXPECT_EQ(count("SELECT count(*) AS n FROM role_module_right"), 0);
}

// The name lock serialises a check and the insert behind it: two transactions creating one name one
// after the other see each other's row.
TEST_F(RoleRepo, NameLockSerialisesCheckAndInsert) {
  EXPECT_FALSE(repo_->LockName(ctx_, "x"));  // needs a transaction
  std::atomic<int> created{0};
  // Run by both threads. The lock has to be taken before the check: the second transaction then
  // waits in LockName until the first has ended, finds the row and returns success without
  // creating one.
  auto create = [&] {
    auto s = injector_->Transaction(ctx_, [&](const Ctx& tx) -> Status {
      KV_CHECK(repo_->LockName(tx, "same"));
      if (repo_->AlreadyExists(tx, 0, "same")) return {};
      // Widens the gap between check and insert, so that without the lock both threads would very
      // likely find no role and both insert.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      models::Role r;
      r.Name = "same";
      KV_CHECK(repo_->Create(tx, r));
      ++created;
      return {};
    });
    EXPECT_TRUE(s) << s.error().what();
  };
  std::thread t1(create), t2(create);
  t1.join();
  t2.join();
  // The counter shows how many threads got as far as creating, the query below how many rows were
  // really committed.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM role WHERE name = 'same'"), 1);
}

}  // namespace
}  // namespace manager::internal::repository::role_repo
