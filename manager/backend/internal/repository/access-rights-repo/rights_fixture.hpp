/*
 * Gives tests a migrated database, a repository on it and short helpers for filling the tables.
 * SetUp opens a connection, migrates through it and then builds the repository on the same
 * database's pool. Users, groups and memberships are inserted over that connection, while the
 * grant helpers go through the repository, so a broken Create method fails the tests that use
 * them.
 */
#pragma once
// Test support: a fresh metadata database migrated to the build's version, with helpers that add users,
// groups and grants by plain SQL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"

namespace manager::internal::repository::access_rights_repo::testing {

class RightsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    namespace mm = ::manager::internal::migrations;
    // Migration has to succeed before the repository is built. A failure ends SetUp here with
    // repo_ still null, and gtest then skips the test body.
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    extractor_ = ::db_connector::tx::NewDBExtractor(pg_.pool());
    repo_ = NewAccRightsRepo(extractor_);
  }

  // ASSERT returns from this helper only: a failed statement marks the test as failed, but the
  // test body runs on.
  void sql(const std::string& text, const ::tools::db::Params& p = {}) {
    auto r = conn_->exec(::tools::testing::test_ctx(), text, p);
    ASSERT_TRUE(r) << text << ": " << r.error().what();
  }
  // The statement must end in RETURNING id. EXPECT is used because gtest's ASSERT macros need a
  // void function; a failed statement yields 0.
  std::uint64_t returning_id(const std::string& text, const ::tools::db::Params& p = {}) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), text, p);
    EXPECT_TRUE(row) << text << ": " << row.error().what();
    if (!row) return 0;
    return static_cast<std::uint64_t>(*row->get<std::int64_t>("id"));
  }
  std::uint64_t user(const std::string& name) {
    return returning_id(
        "INSERT INTO app_users (username, first_name, last_name, search, create_date, update_date)"
        " VALUES (?, 'F', 'L', ?, now(), now()) RETURNING id",
        {name, name});
  }
  std::uint64_t group(const std::string& name, const std::vector<std::uint64_t>& members = {}) {
    auto id = returning_id(
        "INSERT INTO \"group\" (name, search, create_date, update_date) VALUES (?, ?, now(), now())"
        " RETURNING id",
        {name, name});
    for (auto m : members) {
      sql("INSERT INTO group_users (group_id, users_id) VALUES (?, ?)",
          {static_cast<std::int64_t>(id), static_cast<std::int64_t>(m)});
    }
    return id;
  }
  void owner(const Entity& type, std::uint64_t entity, std::uint64_t user_id) {
    ASSERT_TRUE(repo_->CreateOwner(ctx_, type, entity, user_id));
  }
  // The entity fields of the row stay unset here, as CreateUsers fills them from its arguments.
  void user_row(const Entity& type, std::uint64_t entity, std::uint64_t user_id, AccessRight level) {
    ASSERT_TRUE(repo_->CreateUsers(ctx_, type, entity, {UsersRights{.UserId = user_id, .AccessRight = level}}));
  }
  void group_row(const Entity& type, std::uint64_t entity, std::uint64_t group_id, AccessRight level) {
    ASSERT_TRUE(repo_->CreateGroups(ctx_, type, entity, {GroupsRights{.GroupId = group_id, .AccessRight = level}}));
  }

  ::tools::testing::PgDatabase pg_;
  // Members are destroyed in reverse order, so the repository, the extractor and this connection
  // go before pg_, the database they use.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
  std::shared_ptr<Repository> repo_;
  ::tools::platform::Ctx ctx_;
};

}  // namespace manager::internal::repository::access_rights_repo::testing
