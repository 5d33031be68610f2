#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"

namespace manager::internal::repository::plugins_repo {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = pg_.connect();
    ASSERT_TRUE(conn->exec_script(
        "CREATE TABLE plugin_ref (create_date timestamptz, version text, name text CONSTRAINT plugin_pkey PRIMARY KEY,"
        " types text, names text, status boolean DEFAULT false);"
        "INSERT INTO plugin_ref VALUES (now() - interval '2 hours', '1', 'mysql-source', '0', 'MySQL, MySQL', true),"
        " (now() - interval '1 hour', '1', 'postgres-source', '0', 'PostgreSQL', false),"
        " (now(), '1', 'files', '2', 'CSV, Excel', false);"));
    repo_ = NewPluginRepo(db::NewDBExtractor(pg_.pool()));
  }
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

TEST_F(Registry, ListSearchesKindsAndOrders) {
  using V = std::vector<std::string>;
  int64_t total = 0;
  EXPECT_EQ(names({}, &total), (V{"files", "postgres-source", "mysql-source"}));
  EXPECT_EQ(total, 3);
  EXPECT_EQ(names({.search = std::string("sql")}), V{"mysql-source"});  // a single display name is never found
  EXPECT_EQ(names({.search = std::string("excel")}), V{"files"});
  EXPECT_EQ(names({.search = std::string("x' OR '1'='1")}), V{});
  EXPECT_EQ(names({.kind = std::string("2")}), V{"files"});
  EXPECT_EQ(names({.kind = std::string("")}).size(), 3u);
  EXPECT_EQ(names({.offset = 1, .limit = 1, .order_by = "name", .order_direction = "ASC"}), V{"mysql-source"});
  EXPECT_FALSE(repo_->List(ctx_, {.order_by = "name; DROP TABLE plugin_ref"}));
}

TEST_F(Registry, LookupsAndUpdates) {
  auto none = repo_->GetByFilename(ctx_, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto row = repo_->GetByPath(ctx_, "postgres-source");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(repo_->UpdateVersion(ctx_, **row, "2.0", false));
  auto after = *repo_->GetByFilename(ctx_, "postgres-source");
  EXPECT_EQ(after->version, "2.0");
  EXPECT_FALSE(after->status);  // a false status is never written this way
  ASSERT_TRUE(repo_->UpdateVersion(ctx_, **row, "", true));
  EXPECT_TRUE((*repo_->GetByFilename(ctx_, "postgres-source"))->status);
  ASSERT_TRUE(repo_->UpdateStatus(ctx_, "postgres-source", false));
  EXPECT_FALSE((*repo_->GetByFilename(ctx_, "postgres-source"))->status);
  EXPECT_FALSE(repo_->Create(ctx_, {{}, "1", "files", "2", "CSV", true}));  // the name is the key
  ASSERT_TRUE(repo_->Update(ctx_, {{}, "3", "files", "2", "CSV", true}));
  EXPECT_EQ((*repo_->GetByFilename(ctx_, "files"))->version, "3");
  EXPECT_EQ(repo_->GetPlugins(ctx_)->size(), 3u);
}

}  // namespace
}  // namespace manager::internal::repository::plugins_repo
