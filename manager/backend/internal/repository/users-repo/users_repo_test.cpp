/*
 * These tests run the repository against a real PostgreSQL database that is migrated before each
 * one. A record is built by user() and inserted through the repository by create(), which hands
 * back the new id. The tests then read through repo_ and use conn_ for raw SQL wherever a row must
 * be prepared or changed without the repository. Errors are checked for the service error found
 * inside them, because callers see that one and not the database's.
 */
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::users_repo {
namespace {

namespace se = ::tools::server_errors;
namespace mm = ::manager::internal::migrations;

// A fresh database migrated to the build's version.
class UsersRepo : public ::testing::Test {
 protected:
  // The schema must exist before the repository is used, and a fatal assertion here keeps the test
  // body from running at all. repo_ works on the pool, while conn_ is a separate connection for
  // raw SQL.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    repo_ = NewUsersRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }

  // Search is computed last, from the fields set above it, so a test that changes a name
  // afterwards has to compute it again. An empty email leaves the field as the model initialises
  // it.
  models::Users user(const std::string& name, const std::string& email = "") {
    models::Users u;
    u.Username = name;
    u.FirstName = "First";
    u.LastName = "Last";
    if (!email.empty()) u.Email = email;
    u.PasswordHash = "hash-" + name;
    u.AuthMethod = "api";
    u.Search = ConcatenateSearchField(u);
    return u;
  }

  // Takes a copy because Create writes the new id into its argument; the caller's record therefore
  // stays without an id, and only the returned value identifies the row.
  std::uint64_t create(models::Users u) {
    auto s = repo_->Create(ctx_, u);
    EXPECT_TRUE(s) << s.error().what();
    return u.Base.Id;
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so this connection and repo_ are destroyed before the database they use.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<Repository> repo_;
  Ctx ctx_;
};

// Follows one user through deletion: visible with his group, then hidden from the ordinary reads,
// then replaced by a new user of the same name and e-mail.
TEST_F(UsersRepo, SoftDeleteFreesNameAndEmailAndHidesTheUser) {
  const auto id = create(user("ivan", "ivan@example.org"));
  // GROUP is a reserved word in SQL, so the table name has to be quoted.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "INSERT INTO \"group\" (name) VALUES ('g')"));
  auto gid = *conn_->query_row(::tools::testing::test_ctx(), "SELECT id FROM \"group\"")->get<std::int64_t>("id");
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "INSERT INTO group_users (group_id, users_id) VALUES (?, ?)",
                          {gid, static_cast<std::int64_t>(id)}));
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET role_id = NULL"));

  auto got = repo_->GetByIdWithGroups(ctx_, id);
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->Groups.size(), 1u);
  EXPECT_EQ(got->Groups[0].Name, "g");

  ASSERT_TRUE(repo_->Delete(ctx_, {id}));
  ASSERT_TRUE(repo_->Delete(ctx_, {id}));  // idempotent
  auto missing = repo_->GetById(ctx_, id);
  ASSERT_FALSE(missing);
  const auto* err = se::find_service_error(missing.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->HttpCode, 404);
  EXPECT_EQ(err->Message, "user not found");
  // The look-up itself succeeds here; only its found flag says that nobody living has the name.
  EXPECT_FALSE(repo_->GetByName(ctx_, "ivan")->found);
  EXPECT_FALSE(*repo_->AlreadyExists(ctx_, "ivan", 0));
  EXPECT_FALSE(*repo_->AlreadyExistsByEmail(ctx_, "ivan@example.org"));
  EXPECT_EQ(repo_->List(ctx_, std::nullopt, std::nullopt, {})->total, 0);
  // The dependency look-up still sees him, and name and e-mail are free again.
  auto members = repo_->GetByGroupId(ctx_, static_cast<std::uint64_t>(gid));
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "ivan");
  EXPECT_NE(create(user("ivan", "ivan@example.org")), 0u);
  EXPECT_TRUE(*AnyUserNamed(::tools::testing::test_ctx(), ::db_connector::tx::DB::borrow(*conn_), "ivan"));
}

TEST_F(UsersRepo, UniqueViolationsBecomeValidationErrorsThroughWraps) {
  const auto first = create(user("anna", "anna@example.org"));
  // Each case repeats just one value of the first user, so the field of the resulting error shows
  // which unique constraint was hit.
  struct Case {
    models::Users u;
    std::string field, message;
  } cases[] = {{user("anna", "other@example.org"), "name", "already exists"},
               {user("other", "anna@example.org"), "email", "email already exist"}};
  for (auto& c : cases) {
    auto s = repo_->Create(ctx_, c.u);
    ASSERT_FALSE(s);
    // Callers add context as the error travels upwards, so the service error must still be found
    // beneath three wraps.
    auto wrapped = ::tools::platform::Error(s.error()).wrap("one").wrap("two").wrap("three");
    const auto* err = se::find_service_error(wrapped);
    ASSERT_NE(err, nullptr) << s.error().what();
    EXPECT_EQ(err->HttpCode, 400);
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->Type, "validation error");
    ASSERT_TRUE(err->ValidationErrors.count(c.field));
    EXPECT_EQ(err->ValidationErrors.at(c.field).key, "exists");
  }
  // Update too, wrapped with its context; users without an e-mail never collide.
  const auto second = create(user("boris"));
  EXPECT_NE(create(user("vera")), 0u);
  // This record has no e-mail, so the name is the only value that can collide.
  auto renamed = user("anna");
  auto s = repo_->Update(ctx_, second, renamed);
  ASSERT_FALSE(s);
  // message() gives the outermost context alone, while the validation error stays reachable
  // underneath it.
  EXPECT_EQ(s.error().message(), "users_repo userRepo Update Save failed");
  ASSERT_NE(se::find_service_error(s.error()), nullptr);
  (void)first;
}

TEST_F(UsersRepo, UpdateWithEmptyHashKeepsTheStoredOne) {
  const auto id = create(user("gleb"));
  auto u = user("gleb2");
  // The name changes in the same save, which proves that the row was written although the hash
  // stayed.
  u.PasswordHash.clear();
  ASSERT_TRUE(repo_->Update(ctx_, id, u));
  auto got = repo_->GetById(ctx_, id);
  EXPECT_EQ(got->Username, "gleb2");
  EXPECT_EQ(got->PasswordHash, "hash-gleb");
  ASSERT_TRUE(repo_->ChangePassword(ctx_, id, "new"));
  EXPECT_EQ(repo_->GetById(ctx_, id)->PasswordHash, "new");
}

TEST_F(UsersRepo, ListFiltersMatchLiterallyAndInAnyCase) {
  auto a = user("Пётр");
  a.LastName = "Иванов";
  // user() filled Search while the surname was still "Last"; it is rebuilt to carry the new one.
  a.Search = ConcatenateSearchField(a);
  create(a);
  auto b = user("100%_real");
  b.Search = ConcatenateSearchField(b);
  create(b);
  auto c = user("100xxreal");
  c.Search = ConcatenateSearchField(c);
  create(c);

  struct Case {
    QueryParams q;
    std::vector<std::string> names;
  };
  auto by = [](std::string username, std::string search, std::string order = "", std::string dir = "") {
    QueryParams q;
    q.Username = std::move(username);
    q.Search = std::move(search);
    q.OrderBy = std::move(order);
    q.OrderDirection = std::move(dir);
    return q;
  };
  // Names are compared in order, and without a requested order the last created user comes first.
  // The "%_" case shows the escaping: as LIKE wildcards those two characters would match all three
  // users, as plain text they occur in one.
  const Case cases[] = {
      {by("пЁТР", ""), {"Пётр"}},
      {by("", "ИВАНОВ"), {"Пётр"}},
      {by("", "%_"), {"100%_real"}},
      {by("0_r", ""), {}},
      // A term that spans the end of one field and the start of the next matches nothing.
      {by("", "иванов first"), {}},
      {by("", "real"), {"100xxreal", "100%_real"}},
      {by("", "real", "username", "ASC"), {"100%_real", "100xxreal"}},
      // An unknown column never reaches the statement: the default order is used.
      {by("", "real", "username; DROP TABLE app_users"), {"100xxreal", "100%_real"}},
  };
  for (const auto& c : cases) {
    auto page = repo_->List(ctx_, std::nullopt, std::nullopt, c.q);
    ASSERT_TRUE(page) << page.error().what();
    std::vector<std::string> names;
    for (const auto& u : page->users) names.push_back(u.Username);
    EXPECT_EQ(names, c.names) << c.q.Username << "|" << c.q.Search << "|" << c.q.OrderBy;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.names.size()));
  }
  // Newest first, the users are 100xxreal, 100%_real and Пётр; skipping one and taking one gives
  // the middle one. The total still counts all three, not the page.
  auto page = repo_->List(ctx_, 1, 1, {});
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->users.size(), 1u);
  EXPECT_EQ(page->users[0].Username, "100%_real");
}

// UpdateToken writes the token column and update_date only: a role given meanwhile stays.
TEST_F(UsersRepo, UpdateTokenTouchesOnlyTheToken) {
  const auto id = create(user("tok", "tok@example.org"));
  // This snapshot is taken before the role and the token are written, so it plays the stale record
  // in the checks below.
  auto loaded = repo_->GetById(ctx_, id);
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "INSERT INTO role (id, name) VALUES (77, 'r')"));
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET role_id = 77 WHERE id = ?",
                          {static_cast<std::int64_t>(id)}));
  const auto token = NewApiToken();
  ASSERT_TRUE(repo_->UpdateToken(ctx_, id, ApiTokenDigest(token)));
  auto after = repo_->GetById(ctx_, id);
  EXPECT_EQ(after->RoleId, std::optional<std::uint64_t>(77));
  EXPECT_EQ(after->Token, ApiTokenDigest(token));
  EXPECT_EQ(after->PasswordHash, loaded->PasswordHash);
  EXPECT_GT(after->Base.UpdateDate, loaded->Base.UpdateDate);
  // a whole-record save of the record loaded before the new token keeps the new token
  loaded->FirstName = "Renamed";
  ASSERT_TRUE(repo_->Update(ctx_, id, *loaded));
  EXPECT_EQ(repo_->GetById(ctx_, id)->Token, ApiTokenDigest(token));
  ASSERT_TRUE(repo_->Delete(ctx_, {id}));
  EXPECT_FALSE(repo_->UpdateToken(ctx_, id, "x"));  // a deleted user gets no token
  // the digest: lower-case hex SHA-256
  EXPECT_EQ(ApiTokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(NewApiToken(), NewApiToken());
}

// Asked for 6, 5 and 99, the repository returns 5 and then 6: the order of the request is not
// kept, and the unknown 99 is no error.
TEST_F(UsersRepo, GroupsByIdsSkipUnknownIds) {
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "INSERT INTO \"group\" (id, name) VALUES (5, 'a'), (6, 'b')"));
  auto groups = repo_->GetGroupsByIds(ctx_, {6, 5, 99});
  ASSERT_TRUE(groups) << groups.error().what();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Name, "a");
  EXPECT_TRUE(repo_->GetGroupsByIds(ctx_, {})->empty());
}

// The last name comes before the first name and is empty here, hence two separators in front of
// "ёж"; the empty middle name and e-mail leave two behind it.
TEST(UsersSearchField, FourSeparatorsLowerCased) {
  models::Users u;
  u.Username = "ADMIN";
  u.FirstName = "Ёж";
  EXPECT_EQ(ConcatenateSearchField(u), std::string("admin\x7f\x7fёж\x7f\x7f"));
}

}  // namespace
}  // namespace manager::internal::repository::users_repo
