// Themes with palettes, SVG images and the saved filters a project uses.
#include <gtest/gtest.h>

#include <set>

#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace dashboard::internal::repository::db {
namespace {

using testing::expect_name_exists;
using testing::expect_not_found;
using testing::RepoDb;

// Builds a theme that is not stored yet, with zero ids in its palettes. The palette list is always
// set, so theme("Dark", {}) has an empty list and not an absent one.
models::Theme theme(const std::string& name, std::vector<std::string> pallets) {
  models::Theme t;
  t.name = name;
  t.css = "body{}";
  t.js = "x()";
  t.pallets.emplace();
  for (auto& p : pallets) t.pallets->push_back({0, 0, p});
  return t;
}

// Walks two themes through their whole life, and each step relies on the rows left by the one
// before.
TEST(ThemeRepo, PalettesNamesAndDeletes) {
  RepoDb db;
  auto repo = NewThemeRepo(db.ext);
  auto a = theme("Dark", {"p1", "p2"});
  auto b = theme("Light", {"p3"});
  ASSERT_TRUE(repo->Create(db.uc, a));
  ASSERT_TRUE(repo->Create(db.uc, b));

  auto list = repo->List(db.uc, {.OrderBy = "name", .Limit = 10});
  ASSERT_TRUE(list && list->size() == 2) << (list ? "" : list.error().what());
  EXPECT_EQ(list->at(0).name, "Dark");
  EXPECT_EQ(list->at(0).pallets->size(), 2u);
  EXPECT_EQ(list->at(0).css, "");  // lists leave css and js out
  EXPECT_EQ(list->at(0).js, "");
  auto got = repo->Get(db.uc, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->css, "body{}");
  EXPECT_EQ(got->pallets->at(0).name, "p1");
  // A present but empty id set must match nothing, not lift the condition. value_or(-1) keeps a
  // failed query from passing as a count of 0.
  EXPECT_EQ(repo->Count(db.uc, {.IncludeIDs = Ids{}}).value_or(-1), 0);

  // Names must be unique on both paths, create and rename. The refused rename changes b in memory
  // only; its row is still called Light.
  auto dup = theme("Dark", {});
  auto created = repo->Create(db.uc, dup);
  ASSERT_FALSE(created);
  expect_name_exists(created.error(), "Create of a second Dark");
  b.name = "Dark";
  auto renamed = repo->Update(db.uc, b);
  ASSERT_FALSE(renamed);
  expect_name_exists(renamed.error(), "renaming Light to Dark");

  // The old name has to be put back first, or this update would fail on the duplicate name again.
  // The palettes are replaced and not added to: p3 goes, "only" stays, so the count is 1 and not
  // 2.
  b.name = "Light";
  b.pallets = {{0, 0, "only"}};
  ASSERT_TRUE(repo->Update(db.uc, b));
  EXPECT_EQ(db.scalar(fmt::format("SELECT count(*) FROM pallet WHERE theme_id = {}", b.id)), 1);

  // 9999 does not exist, and the result lists just the themes that were really deleted.
  auto deleted = repo->Delete(db.uc, {a.id, 9999});
  ASSERT_TRUE(deleted && deleted->size() == 1);
  EXPECT_EQ(deleted->front().id, a.id);
  // Uses a detached extractor in place of the test database: an empty id list has to succeed with
  // an empty result.
  auto none = NewThemeRepo(::db_connector::tx::NewDetachedExtractor())->Delete(db.uc, {});
  ASSERT_TRUE(none && none->empty());
  auto gone = repo->Update(db.uc, a);
  ASSERT_FALSE(gone);
  expect_not_found(gone.error(), "Update of a deleted theme");
  // Only b is left, so neither the refused duplicate nor the update of the deleted theme added a
  // row.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM theme"), 1);
}

// Follows the same steps for images and adds sorting by author and searching by name.
TEST(SvgRepo, NamesAuthorsAndDeletes) {
  RepoDb db;
  // The last names run against the order of ids and first names: Anna Zed owns Map and Carl Abel
  // owns Plan. Plan can come first only if the sort uses the last name.
  db.exec(R"sql(INSERT INTO app_users_read_only (id, first_name, middle_name, last_name)
                VALUES (1, 'Anna', 'B', 'Zed'), (2, 'Carl', 'D', 'Abel'))sql");
  auto repo = NewSvgRepo(db.ext);
  models::Svg x;
  x.name = "Map";
  x.svg_path = "a.svg";
  x.owner_id = 1;
  models::Svg y = x;
  y.name = "Plan";
  y.owner_id = 2;
  ASSERT_TRUE(repo->Create(db.uc, x));
  ASSERT_TRUE(repo->Create(db.uc, y));

  auto by_author = repo->List(db.uc, {.OrderBy = "author", .OrderDirection = "ASC", .Limit = 10});
  ASSERT_TRUE(by_author && by_author->size() == 2) << (by_author ? "" : by_author.error().what());
  EXPECT_EQ(by_author->front().name, "Plan");  // Abel before Zed
  // The search ignores case and matches part of a name: "ma" finds Map but not Plan.
  EXPECT_EQ(repo->Count(db.uc, {.Search = "ma"}).value_or(-1), 1);
  EXPECT_EQ(repo->Count(db.uc, {.IncludeIds = Ids{}}).value_or(-1), 0);

  models::Svg dup = x;
  auto created = repo->Create(db.uc, dup);
  ASSERT_FALSE(created);
  expect_name_exists(created.error(), "Create of a second Map");
  y.name = "Map";
  auto renamed = repo->Update(db.uc, y);
  ASSERT_FALSE(renamed);
  expect_name_exists(renamed.error(), "renaming Plan to Map");

  auto deleted = repo->Delete(db.uc, {x.id, 9999});
  ASSERT_TRUE(deleted && deleted->size() == 1);
  auto gone = repo->Get(db.uc, x.id);
  ASSERT_FALSE(gone);
  expect_not_found(gone.error(), "Get of a deleted image");
  auto back = repo->Update(db.uc, x);
  ASSERT_FALSE(back);
  expect_not_found(back.error(), "Update of a deleted image");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM svg"), 1);
}

// Test data for project filters. db is declared before repo because members are initialized in
// that order and repo is built from db.ext.
struct FilterFixture {
  RepoDb db;
  std::shared_ptr<FilterRepo> repo = NewFilterRepository(db.ext);
  FilterFixture() {
    // Filter g gets dataset 100 + g and a create_date g seconds ahead, so the highest id is the
    // newest. Layers 1 and 2 belong to project 1 and layer 3 to project 2. Items 1 to 35 land on
    // layer 1 or 2 through 1 + g % 2, so project 1 uses filters 1 to 35 and filters 36 to 39 are
    // used nowhere.
    db.exec(R"sql(
      INSERT INTO filter_read_only (id, name, dataset_id, custom_select, filters, create_date)
        SELECT g, 'filter ' || g, 100 + g, '[]', '[]', now() + g * interval '1 second' FROM generate_series(1, 40) g;
      INSERT INTO project (id) VALUES (1), (2);
      INSERT INTO layer (id, project_id) VALUES (1, 1), (2, 1), (3, 2);
      INSERT INTO settings_item (id, layer_id, type, payload)
        SELECT g, 1 + g % 2, 'filter', jsonb_build_object('id', g) FROM generate_series(1, 35) g;
      -- filter 1 shown twice; one item of project 1 holds text as its id; filter 40 only in project 2
      INSERT INTO settings_item (id, layer_id, type, payload) VALUES
        (100, 2, 'filter', '{"id": 1, "dataset_select": {"dataset_id": 777}}'),
        (101, 1, 'filter', '{"id": "abc", "dataset_select": {"dataset_id": "x"}}'),
        (102, 3, 'filter', '{"id": 40}');
      INSERT INTO entity_settings_item VALUES ('filter', 1, 100), ('filter', 1, 101);
    )sql");
  }
};

// Checks listing, single lookup and dataset access against the same fixture.
TEST(FilterRepo, SavedFiltersOfAProject) {
  FilterFixture f;
  struct Case {
    const char* name;
    std::uint64_t project;
    FilterSearchParams params;
    std::size_t want_rows;
    // Counts all matches regardless of the page, so it can exceed want_rows.
    std::int64_t want_total;
    std::uint64_t want_first;
  };
  // With offset 30, the 35 filters of project 1 leave ids 31 to 35: 5 rows, total 35. IncludeIds
  // drops 40, which only project 2 uses, and newest first puts 3 before 2. Searching "filter 3"
  // finds 3 and 30 to 35, which makes 7, and "filter 3" sorts first by name. Filter 1 is shown by
  // two items but counts once.
  const Case cases[] = {
      {"per project, once, newest first", 1, {.Limit = 100}, 35, 35, 35},
      {"total beyond the page", 1, {.Offset = 30, .Limit = 10, .OrderBy = "id"}, 5, 35, 31},
      {"IncludeIds", 1, {.Limit = 100, .IncludeIds = {2, 3, 40}}, 2, 2, 3},
      {"empty IncludeIds is no condition", 1, {.Limit = 100, .IncludeIds = {}}, 35, 35, 35},
      {"search", 1, {.Limit = 100, .Search = "filter 3", .OrderBy = "name", .OrderDirection = "ASC"}, 7, 7, 3},
      {"other project", 2, {.Limit = 100}, 1, 1, 40},
  };
  for (const auto& c : cases) {
    auto got = f.repo->ListIfInProject(f.db.uc, c.project, c.params);
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    EXPECT_EQ(got->first.size(), c.want_rows) << c.name;
    EXPECT_EQ(got->second, c.want_total) << c.name;
    if (!got->first.empty()) {
      EXPECT_EQ(got->first.front().id, c.want_first) << c.name;
    }
  }

  // The filter comes from its own row, dataset 100 + 1 = 101, and not from item 100, whose payload
  // names 777. The first check covers the call, the second the optional inside it.
  auto in = f.repo->GetInProject(f.db.uc, 1, 1);
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->dataset_select.dataset_id, 101u);
  auto out = f.repo->GetInProject(f.db.uc, 2, 1);
  // A filter the project does not use is a successful call with no value, not an error.
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());

  struct Access {
    const char* name;
    std::uint64_t project, filter, dataset;
    bool want;
  };
  // Dataset 777 is reachable only through item 100, which is linked to filter 1. Item 101 is
  // linked as well and holds the text "x" as its dataset, so these calls also check that such a
  // value does not make the query fail. The last case asks for the filter's own dataset, but from
  // a project that does not show the filter.
  const Access access[] = {
      {"the filter's own dataset", 1, 1, 101, true},
      {"a dataset a linked item selects", 1, 1, 777, true},
      {"another dataset", 1, 1, 5, false},
      {"a project that does not use the filter", 2, 1, 101, false},
  };
  for (const auto& a : access) {
    auto got = f.repo->HasDatasetAccess(f.db.uc, a.project, a.filter, a.dataset);
    ASSERT_TRUE(got) << a.name << ": " << got.error().what();
    EXPECT_EQ(*got, a.want) << a.name;
  }
}

// An order column is part of the SQL text and cannot be bound as a parameter, so an unknown one
// has to be rejected by name. The detached extractor stands in for a database, and the caller must
// get a service error with HTTP code 400.
TEST(FilterRepo, OrderOutsideTheTableIsRefusedBeforeAnyStatement) {
  auto uc = ::tools::user_context::UserContext::New(::tools::testing::test_ctx());
  auto repo = NewFilterRepository(::db_connector::tx::NewDetachedExtractor());
  auto got = repo->ListIfInProject(uc, 1, {.Limit = 10, .OrderBy = "name; DROP TABLE project"});
  ASSERT_FALSE(got);
  const auto* se = testing::service_error(got.error());
  ASSERT_NE(se, nullptr) << got.error().what();
  EXPECT_EQ(se->HttpCode, 400);
}

}  // namespace
}  // namespace dashboard::internal::repository::db
