// The repository on a migrated metadata database: name checks, id checks, field saving bound to its
// data source, the list view with plug-in filter, literal search and authors, and the group listing.
#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"

namespace manager::internal::repository::datasource_repo {
namespace {

namespace mm = ::manager::internal::migrations;

// Gives each test its own PgDatabase with the migrated schema, two users and a repository that
// works through the pool. Tests use conn_ directly for tables the repository does not write.
class Store : public ::testing::Test {
 protected:
  // ON CONFLICT DO NOTHING lets the script succeed whether or not the migration has already put
  // these plug-in names in place.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    ASSERT_TRUE(conn_->exec_script(
        ::tools::testing::test_ctx(),
        "INSERT INTO plugin_ref (name) VALUES ('postgres-source'), ('csv-source') ON CONFLICT DO NOTHING;"
        "INSERT INTO app_users (username, first_name, last_name) VALUES ('ann', 'Ann', 'Lee'), ('bob', 'Bob', NULL);"));
    repo_ = NewDatasourceRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }

  // Looks the id up by name, so tests don't depend on which ids the migration and the sequence
  // hand out.
  std::uint64_t user(const std::string& name) {
    auto rs = conn_->query(::tools::testing::test_ctx(), "SELECT id FROM app_users WHERE username = ?", {name});
    return static_cast<std::uint64_t>(*rs->rows.at(0).get<std::int64_t>("id"));
  }

  // Without the third argument the source has no owner, which covers the unset owner in Create.
  std::uint64_t make(const std::string& name, const std::string& plugin, std::optional<std::uint64_t> owner = {}) {
    models::Datasource d;
    d.Name = name;
    d.PluginName = plugin;
    d.OwnerId = owner;
    auto id = repo_->Create(ctx_, d);
    EXPECT_TRUE(id) << id.error().what();
    return *id;
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so it is destroyed before it. Its statements run outside an explicit
  // transaction and are committed at once, which makes them visible to repo_ on the pool's
  // connections.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<Repository> repo_;
  ::tools::platform::Ctx ctx_;
};

// Two sources are needed throughout, because most checks ask whether an operation on one leaves
// the other alone.
TEST_F(Store, NamesIdsAndFieldsOfOneSourceOnly) {
  const auto a = make("Sales", "postgres-source"), b = make("Other", "postgres-source");
  // The source's own id is excluded, so its own name doesn't count as taken; with id 0 on the next
  // line it does.
  EXPECT_FALSE(*repo_->AlreadyExists(ctx_, a, "Sales"));
  EXPECT_TRUE(*repo_->AlreadyExists(ctx_, 0, "Sales"));
  EXPECT_FALSE(*repo_->AlreadyExists(ctx_, 0, "sales"));
  EXPECT_TRUE(*repo_->ExistsByIds(ctx_, {a, b}));
  // One row matches but two ids were given, so the counts 1 and 2 differ.
  EXPECT_FALSE(*repo_->ExistsByIds(ctx_, {a, a}));
  EXPECT_TRUE(*repo_->ExistsByIds(ctx_, {}));

  ASSERT_TRUE(repo_->CreateFields(ctx_, a, {{0, a, "host", "h1"}}));
  ASSERT_TRUE(repo_->CreateFields(ctx_, b, {{0, b, "password", "theirs"}}));
  const auto theirs = repo_->GetFields(ctx_, b)->at(0).ID;
  const auto host = repo_->GetFields(ctx_, a)->at(0).ID;
  // One call covers the three cases of SaveFields: host has an id in a and is updated, port has id
  // 0 and is inserted, and theirs is a field of b claimed for a, which must be ignored while the
  // call still succeeds.
  ASSERT_TRUE(
      repo_->SaveFields(ctx_, {{host, a, "host", "h2"}, {0, a, "port", "5432"}, {theirs, a, "password", "mine"}}));
  auto mine = *repo_->GetFields(ctx_, a);
  // Exactly two rows show that the foreign field was not inserted into a either. GetFields sorts
  // by id, so host comes before the newly inserted port.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].EncryptedValue, "h2");
  EXPECT_EQ(mine[1].Name, "port");
  EXPECT_EQ(repo_->GetFields(ctx_, b)->at(0).EncryptedValue, "theirs");
  // The field exists but belongs to b, and the error is the one for a missing field.
  auto foreign = repo_->GetFieldByID(ctx_, a, theirs);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().what().find("datasource field not found"), std::string::npos);

  auto missing = repo_->GetByID(ctx_, 999999);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("datasource not found"), std::string::npos);

  // Deleting takes the field rows along; a dataset that read from it keeps an empty reference.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "INSERT INTO dataset (name, datasource_id) VALUES ('d', ?)",
                          {static_cast<std::int64_t>(a)}));
  ASSERT_TRUE(repo_->Delete(ctx_, *repo_->GetByID(ctx_, a)));
  EXPECT_TRUE(repo_->GetFields(ctx_, a)->empty());
  auto ds = conn_->query(::tools::testing::test_ctx(), "SELECT datasource_id FROM dataset WHERE name = 'd'");
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->rows.size(), 1u);
  EXPECT_TRUE(ds->rows[0].find("datasource_id")->is_null());
}

// Three sources with two plug-ins and two owners, named so that each filter has something to leave
// out.
TEST_F(Store, ListViewFiltersSearchesLiterallyAndNamesAuthors) {
  const auto ann = user("ann"), bob = user("bob");
  make("growth 50%", "postgres-source", ann);
  make("growth 500", "postgres-source", bob);
  make("files", "csv-source", ann);
  ListViewParams p;
  // With "%" taken as a wildcard, "growth 500" would match as well and the total would be 2; a
  // total of 1 proves the search text is literal.
  p.Name = "50%";
  auto page = repo_->ListView(ctx_, p);
  ASSERT_TRUE(page) << page.error().what();
  ASSERT_EQ(page->Total, 1);
  EXPECT_EQ(page->Rows.at(0).Record.Name, "growth 50%");
  // Author is already part of the view's row, last name first, whereas Owner below is filled by
  // the separate user query. Both are checked because they come from different places.
  EXPECT_EQ(page->Rows.at(0).Author, "Lee Ann");
  ASSERT_TRUE(page->Rows.at(0).Record.Owner);
  EXPECT_EQ(page->Rows.at(0).Record.Owner->Username, "ann");

  p = {};
  p.IncludePlugins = std::vector<std::string>{"postgres-source"};
  p.OrderBy = "name";
  p.OrderDirection = "ASC";
  // A limit below the number of matches separates the two results: Total counts both postgres
  // sources while Rows holds one.
  p.Limit = 1;
  page = repo_->ListView(ctx_, p);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0].Record.Name, "growth 50%");  // "%" sorts before "0"
  // An empty list is not the same as no list: it must match nothing instead of switching the
  // filter off.
  p.IncludePlugins = std::vector<std::string>{};
  EXPECT_EQ(repo_->ListView(ctx_, p)->Total, 0);

  // A deleted owner leaves an empty author and no owner.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET is_deleted = true WHERE id = ?",
                          {static_cast<std::int64_t>(bob)}));
  // Resets the filters of the previous step; "500" then matches just the source owned by the
  // deleted user.
  p = {};
  p.Name = "500";
  page = repo_->ListView(ctx_, p);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Rows.at(0).Author, "");
  EXPECT_FALSE(page->Rows.at(0).Record.Owner);
  // Repeats the check through the single-record path, which shares the owner lookup with the list.
  auto with_owner = repo_->GetByIDWitnOwner(ctx_, page->Rows.at(0).Record.Base.Id);
  ASSERT_TRUE(with_owner);
  EXPECT_FALSE(with_owner->Owner);
}

// The source "private" gets no rights row and must stay out of the listing.
TEST_F(Store, GroupListingNamesTheSourcesTheGroupHoldsRightsOn) {
  const auto a = make("shared", "postgres-source");
  make("private", "postgres-source");
  ASSERT_TRUE(conn_->exec_script(::tools::testing::test_ctx(), "INSERT INTO \"group\" (name) VALUES ('g');"));
  auto g = conn_->query(::tools::testing::test_ctx(), "SELECT id FROM \"group\" WHERE name = 'g'");
  const auto gid = *g->rows.at(0).get<std::int64_t>("id");
  ASSERT_TRUE(conn_->exec(
      ::tools::testing::test_ctx(),
      "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) VALUES ('datasource', ?, ?, 1)",
      {static_cast<std::int64_t>(a), gid}));
  auto list = repo_->GetByGroupId(ctx_, static_cast<std::uint64_t>(gid));
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).Name, "shared");
}

}  // namespace
}  // namespace manager::internal::repository::datasource_repo
