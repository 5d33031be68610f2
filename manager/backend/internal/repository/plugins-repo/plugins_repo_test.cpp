/*
 * Checks the plug-in registry's queries on a PostgreSQL table filled with three rows. The table is
 * set up anew for each test, so the updates of one do not reach the other. One test covers
 * filtering, ordering and paging through List, the other the look-ups and which columns the writes
 * touch.
 */
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::internal::repository::plugins_repo {
namespace {

// pg_ is declared before repo_ and is therefore destroyed after it, so the database outlives the
// repository that uses its pool.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = pg_.connect();
    // The creation dates lie an hour apart, which makes the default newest-first order certain:
    // files, postgres-source, mysql-source.
    ASSERT_TRUE(conn->exec_script(
        ::tools::testing::test_ctx(),
        "CREATE TABLE plugin_ref (create_date timestamptz, version text, name text CONSTRAINT plugin_pkey PRIMARY KEY,"
        " types text, names text, status boolean DEFAULT false);"
        "INSERT INTO plugin_ref VALUES (now() - interval '2 hours', '1', 'mysql-source', '0', 'MySQL, MySQL', true),"
        " (now() - interval '1 hour', '1', 'postgres-source', '0', 'PostgreSQL', false),"
        " (now(), '1', 'files', '2', 'CSV, Excel', false);"));
    repo_ = NewPluginRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }
  // Returns just the names, in List's order. ASSERT_ macros need a void function, so a failure is
  // recorded with EXPECT_ and an empty list is returned.
  std::vector<std::string> names(const ListParams& p, int64_t* total = nullptr) {
    auto r = repo_->List(ctx_, p);
    EXPECT_TRUE(r) << r.error().what();
    std::vector<std::string> out;
    if (!r) return out;
    for (auto& row : r->first) out.push_back(row.name);
    if (total) *total = r->second;
    return out;
  }
  ::tools::testing::PgDatabase pg_;
  std::shared_ptr<Repository> repo_;
  Ctx ctx_;
};

ListParams params(std::optional<std::string> search, std::optional<std::string> kind = std::nullopt) {
  ListParams p;
  p.search = std::move(search);
  p.kind = std::move(kind);
  return p;
}

TEST_F(Registry, ListSearchesKindsAndOrders) {
  using V = std::vector<std::string>;
  int64_t total = 0;
  EXPECT_EQ(names({}, &total), (V{"files", "postgres-source", "mysql-source"}));
  EXPECT_EQ(total, 3);
  // "MySQL, MySQL" contains the separator the search patterns ask for; "PostgreSQL" also contains
  // "sql" but has no separator.
  EXPECT_EQ(names(params("sql")), V{"mysql-source"});  // a single display name is never found
  EXPECT_EQ(names(params("excel")), V{"files"});
  // The quotes reach the database inside a bound value, so they are plain text that no display
  // name contains.
  EXPECT_EQ(names(params("x' OR '1'='1")), V{});
  EXPECT_EQ(names(params(std::nullopt, "2")), V{"files"});
  EXPECT_EQ(names(params(std::nullopt, "")).size(), 3u);
  ListParams page;
  page.offset = 1;
  page.limit = 1;
  page.order_by = "name";
  page.order_direction = "ASC";
  // By name the order is files, mysql-source, postgres-source; skipping one row and taking one
  // leaves mysql-source.
  EXPECT_EQ(names(page), V{"mysql-source"});
  ListParams bad;
  bad.order_by = "name; DROP TABLE plugin_ref";
  EXPECT_FALSE(repo_->List(ctx_, bad));
}

TEST_F(Registry, LookupsAndUpdates) {
  auto none = repo_->GetByFilename(ctx_, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // mysql-source is running (status true): a version update with status false leaves its status true
  auto running = repo_->GetByPath(ctx_, "mysql-source");
  ASSERT_TRUE(running && *running);
  ASSERT_TRUE(repo_->UpdateVersion(ctx_, **running, "2.0", false));
  auto after = *repo_->GetByFilename(ctx_, "mysql-source");
  EXPECT_EQ(after->version, "2.0");
  EXPECT_TRUE(after->status);  // a false status is never written this way
  auto row = repo_->GetByPath(ctx_, "postgres-source");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(repo_->UpdateVersion(ctx_, **row, "", true));
  EXPECT_EQ((*repo_->GetByFilename(ctx_, "postgres-source"))->version, "1");  // an empty version is not written
  EXPECT_TRUE((*repo_->GetByFilename(ctx_, "postgres-source"))->status);
  ASSERT_TRUE(repo_->UpdateStatus(ctx_, "postgres-source", false));
  EXPECT_FALSE((*repo_->GetByFilename(ctx_, "postgres-source"))->status);
  EXPECT_FALSE(repo_->Create(ctx_, {{}, "1", "files", "2", "CSV", true}));  // the name is the key
  ASSERT_TRUE(repo_->Update(ctx_, {{}, "3", "files", "2", "CSV", true}));
  EXPECT_EQ((*repo_->GetByFilename(ctx_, "files"))->version, "3");
  // Still three: Update overwrote "files" instead of adding a row.
  EXPECT_EQ(repo_->GetPlugins(ctx_)->size(), 3u);
}

}  // namespace
}  // namespace manager::internal::repository::plugins_repo
