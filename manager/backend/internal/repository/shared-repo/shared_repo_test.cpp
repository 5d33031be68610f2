/*
 * Checks the share-link store against a freshly migrated PostgreSQL database holding one user and
 * two datasets. Links are written through the repository, while plain SQL on conn_ counts rows and
 * makes changes the repository does not offer, such as deleting a dataset or an owner. The main
 * test is one long sequence in which each step builds on the rows left by the one before.
 */
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::shared_repo {
namespace {

namespace mm = ::manager::internal::migrations;

class SharedRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    owner_ = id_of("INSERT INTO app_users (username) VALUES ('ann')");
    d1_ = id_of("INSERT INTO dataset (name) VALUES ('d1')");
    d2_ = id_of("INSERT INTO dataset (name) VALUES ('d2')");
    repo_ = NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }
  // Appends the RETURNING clause itself, so the statement passed must be an INSERT without one.
  std::uint64_t id_of(const std::string& sql) {
    return static_cast<std::uint64_t>(
        *conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id")->get<std::int64_t>("id"));
  }
  std::int64_t count(const std::string& sql) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql)->get<std::int64_t>("n");
  }
  // A link to both datasets, not yet stored. Only the space varies, which is enough to give two
  // samples different keys.
  models::Shared sample(std::int64_t space) {
    models::Shared s;
    s.OwnerId = owner_;
    s.ModuleName = "dashboard";
    s.Space = space;
    s.SourceId = 42;
    s.Type.Value = "timeLimit";
    s.TimeLimitType = "hours";
    s.TimeLimitNumber = 2;
    s.SharedUntil = ::tools::types::UTCTime::from_unix(1'900'000'000, 500);
    ::app_types::type_module::UserAccessInfo u;
    u.has_access_codes = std::vector<std::int64_t>{4};
    u.user_id = owner_;
    u.groups_id = std::vector<std::uint64_t>{};
    s.UserAccessInfo = u;
    s.DatasetIds = {d1_, d2_};
    return s;
  }

  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::uint64_t owner_ = 0, d1_ = 0, d2_ = 0;
  std::shared_ptr<Repository> repo_;
  ::tools::platform::Ctx ctx_;
};

TEST_F(SharedRepo, RoundTripUpdateAndDelete) {
  auto s = sample(1);
  ASSERT_TRUE(repo_->Create(ctx_, s));
  ASSERT_NE(s.Base.Id, 0u);
  s.Hash = "h-1";
  // The link still lists both datasets, already stored by Create, so the count of 2 below shows
  // that adding them again makes no duplicates.
  ASSERT_TRUE(repo_->Update(ctx_, s));

  // The fields of Key follow its declaration: owner, source, space, module. Here 42 is the source
  // and 1 the space; swapping them would still compile.
  const Key key{owner_, 42, 1, "dashboard"};
  auto got = repo_->Get(ctx_, key);
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->shared.Hash, "h-1");
  EXPECT_EQ(got->shared.Type.Value, "timeLimit");
  EXPECT_EQ(got->shared.SharedUntil->unix_seconds(), 1'900'000'000);
  // The snapshot is compared as a whole, so each part set in sample has to survive the trip
  // through its column.
  EXPECT_EQ(got->shared.UserAccessInfo, s.UserAccessInfo);
  EXPECT_EQ(got->shared.OwnerId, owner_);
  EXPECT_EQ(count("SELECT count(*) AS n FROM shared_datasets"), 2);
  auto by_hash = repo_->GetByHash(ctx_, "h-1");
  ASSERT_TRUE(by_hash && by_hash->found);
  EXPECT_EQ(by_hash->shared.Base.Id, s.Base.Id);
  EXPECT_FALSE(repo_->GetByHash(ctx_, "nope")->found);
  // Another space is another link.
  EXPECT_FALSE(repo_->Get(ctx_, Key{owner_, 42, 2, "dashboard"})->found);
  EXPECT_FALSE(repo_->Get(ctx_, Key{owner_, 42, 1, "logkeeper"})->found);

  // Missing datasets are dropped; an empty list touches nothing.
  EXPECT_EQ(*repo_->GetDatasetsById(ctx_, {d2_, 999999, d1_}), (std::vector<std::uint64_t>{d1_, d2_}));
  EXPECT_TRUE(repo_->GetDatasetsById(ctx_, {})->empty());

  ASSERT_TRUE(repo_->ClearAssociation(ctx_, s));
  EXPECT_EQ(count("SELECT count(*) AS n FROM shared_datasets"), 0);
  // Deleting the owner leaves the link without one; deleting a dataset takes it off the link.
  s.DatasetIds = {d1_};
  // ClearAssociation left the link row in place, so this update adds d1 as its single dataset.
  ASSERT_TRUE(repo_->Update(ctx_, s));
  // Deleted by plain SQL, so it is the schema that removes the row in shared_datasets.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM dataset WHERE id = ?", {d1_}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM shared_datasets"), 0);
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM app_users WHERE id = ?", {owner_}));
  // The link outlives its owner and is looked up by hash, since a key with an owner no longer
  // matches it.
  EXPECT_FALSE(repo_->GetByHash(ctx_, "h-1")->shared.OwnerId);

  auto other = sample(3);
  other.OwnerId.reset();
  other.DatasetIds = {d2_};
  ASSERT_TRUE(repo_->Create(ctx_, other));
  // The object s still carries the deleted owner, which does not matter because deletion goes by
  // id. The other link never had an owner.
  ASSERT_TRUE(repo_->DeleteMany(ctx_, {s, other}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM shared"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM shared_datasets"), 0);
}

// A NULL in user_access_info must read as an empty optional and not fail the scan.
TEST_F(SharedRepo, NullSnapshotReadsAsNone) {
  auto s = sample(1);
  ASSERT_TRUE(repo_->Create(ctx_, s));
  // No WHERE is needed, as the table holds this one link. The hash is set in the same statement to
  // give GetByHash something to find.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE shared SET user_access_info = NULL, hash = 'x'"));
  auto got = repo_->GetByHash(ctx_, "x");
  ASSERT_TRUE(got && got->found);
  EXPECT_FALSE(got->shared.UserAccessInfo);
}

}  // namespace
}  // namespace manager::internal::repository::shared_repo
