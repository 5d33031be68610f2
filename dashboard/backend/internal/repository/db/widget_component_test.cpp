// Widgets (with the streamed placements of a project), components and the widget column index.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace dashboard::internal::repository::db {
namespace {

using testing::expect_not_found;
using testing::RepoDb;

// Layers 1 and 2 belong to project 1 and layer 3 to project 2. Widget 1 sits on both layers of
// project 1 and must come out twice, widget 2 once; widget 3 is placed in the other project and
// widget 4 nowhere, so neither may appear.
TEST(WidgetRepo, IterateByProjectYieldsEachPlacement) {
  RepoDb db;
  db.exec(R"sql(
    INSERT INTO widget (id, name) VALUES (1, 'twice'), (2, 'once'), (3, 'elsewhere'), (4, 'unplaced');
    INSERT INTO project (id) VALUES (1), (2);
    INSERT INTO layer (id, project_id) VALUES (1, 1), (2, 1), (3, 2);
    INSERT INTO settings_item (layer_id, widget_id) VALUES (1, 1), (2, 1), (2, 2), (3, 3);
  )sql");
  auto repo = NewWidgetRepo(db.ext);

  // On the base handle (a read-only transaction of its own) and inside the caller's transaction.
  for (bool in_tx : {false, true}) {
    // Counting by name catches both a lost placement and a repeated one, and does not depend on
    // the row order.
    std::map<std::string, int> seen;
    auto walk = [&](const UserContext& uc) -> Status {
      auto it = KV_TRY(repo->IterateByProject(uc, 1));
      while (it->Next()) {
        auto w = KV_TRY(it->Value());
        ++seen[w.name];
      }
      // Closing explicitly lets an error from the close fail the test; the destructor would drop
      // it.
      return it->Close();
    };
    Status st =
        in_tx ? db.inj->Transaction(
                    db.uc, [&](const Ctx& tx) -> Status { return walk(::tools::user_context::UserContext::New(tx)); })
              : walk(db.uc);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(seen, (std::map<std::string, int>{{"twice", 2}, {"once", 1}})) << "in_tx " << in_tx;
  }

  // The iterator closes in its destructor: the pool gets its connection back.
  {
    // Only one row is read before the scope ends, so the cursor is abandoned halfway and the
    // destructor has to release it.
    auto it = repo->IterateByProject(db.uc, 1);
    ASSERT_TRUE(it);
    ASSERT_TRUE((*it)->Next());
  }
  // Equal counts mean that no open connection is still in use.
  EXPECT_EQ(db.pool->open_count(), db.pool->idle_count());
}

// Walks one widget through create, search, update, component change, layer query and delete. The
// steps build on each other's rows, so their order matters.
TEST(WidgetRepo, UpdateListAndLookups) {
  RepoDb db;
  db.exec("INSERT INTO component (id, name) VALUES (5, 'bar')");
  auto repo = NewWidgetRepo(db.ext);
  models::Widget w;
  w.name = "Sales by 50%";
  w.description = "monthly";
  w.component_id = 5;
  ASSERT_TRUE(repo->Create(db.uc, w));
  models::Widget other;
  other.name = "Other";
  other.description = "sales of 500";
  ASSERT_TRUE(repo->Create(db.uc, other));

  // Search covers name or description; the caller's query is one more condition.
  EXPECT_EQ(repo->Count(db.uc, {.Search = "sales"}).value_or(0), 2);
  // The percent sign has to be matched literally. Read as a wildcard, "50%" would also find "sales
  // of 500" and the count would be 2.
  EXPECT_EQ(repo->Count(db.uc, {.Search = "50%"}).value_or(0), 1);
  // A set but empty id list matches nothing, unlike an unset one, which does not filter. The
  // fallback of -1 keeps a failed count from passing as 0.
  EXPECT_EQ(repo->Count(db.uc, {.IncludeIDs = Ids{}}).value_or(-1), 0);
  auto list = repo->List(db.uc, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ(list->front().name, "Other");  // newest first
  EXPECT_EQ(repo->GetByComponentId(db.uc, 5)->size(), 1u);

  // Description is left unset here although the row holds "monthly", which shows that Update
  // writes the full set of fields and not just the changed ones.
  UpdateWidgetData data{.Name = "Renamed", .ComponentID = 5, .ComponentChanged = false};
  data.ViewOptions = ::tools::types::RawJSON(R"({"a":1})");
  ASSERT_TRUE(repo->Update(db.uc, &w, data));
  auto got = repo->Get(db.uc, w.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_EQ(got->description, "");  // empty texts are written too
  EXPECT_EQ(got->view_options.bytes().value_or(""), R"({"a":1})");

  // Component 5 is the only one stored, so the database refuses 99, and the repository must report
  // that as not found.
  data.ComponentID = 99;
  auto missing_component = repo->Update(db.uc, &w, data);
  ASSERT_FALSE(missing_component);
  expect_not_found(missing_component.error(), "a widget's missing component");

  // The update above stored false and the one with component 99 failed, so the widget still points
  // at 5 and a true flag can come only from this call.
  ASSERT_TRUE(repo->UpdateComponentChanged(db.uc, 5));
  EXPECT_TRUE(repo->Get(db.uc, w.id)->component_changed);

  // The layer condition as a list query.
  db.exec(fmt::format(R"sql(INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);
                            INSERT INTO settings_item (layer_id, widget_id) VALUES (1, {}))sql",
                      other.id));
  // Only the second widget is placed on layer 1, so the condition has to drop the first, which is
  // still stored.
  auto on_layer = repo->List(db.uc, {.query = repo->QueryWidgetsByLayer(db.uc, 1)}, std::nullopt, std::nullopt);
  ASSERT_TRUE(on_layer && on_layer->size() == 1) << (on_layer ? "" : on_layer.error().what());
  EXPECT_EQ(on_layer->front().id, other.id);

  ASSERT_TRUE(repo->Delete(db.uc, {w.id}));
  auto gone = repo->Get(db.uc, w.id);
  ASSERT_FALSE(gone);
  expect_not_found(gone.error(), "Get of a deleted widget");
}

TEST(WidgetRepo, InvalidModelRunsNoStatement) {
  auto uc = ::tools::user_context::UserContext::New(::tools::testing::test_ctx());
  // A detached extractor has no database behind it. Getting the model error instead of a failed
  // statement shows that the check comes before any database work.
  auto repo = NewWidgetRepo(::db_connector::tx::NewDetachedExtractor());
  models::Widget zero;
  // Both forms of an unusable model: no widget at all, and a widget whose id is still 0.
  const models::Widget* cases[] = {nullptr, &zero};
  for (const models::Widget* w : cases) {
    auto st = repo->Update(uc, w, {});
    ASSERT_FALSE(st);
    const auto* se = testing::service_error(st.error());
    ASSERT_NE(se, nullptr) << st.error().what();
    EXPECT_EQ(se->HttpCode, 500);
    EXPECT_EQ(se->Message, "invalid widget model");
    ASSERT_TRUE(se->SourceError);
    EXPECT_EQ(se->SourceError->what(), "malformed repository request");
  }
  // An empty id list succeeds even without a database, so no statement is attempted.
  EXPECT_TRUE(repo->Delete(uc, {}));
}

// Two components are used throughout: an ordinary one saved first and a default one saved second.
// Later expectations on order and counts rest on this.
TEST(ComponentRepo, RowsQueriesAndSystemComponents) {
  RepoDb db;
  auto repo = NewComponentRepo(db.ext);
  models::Component c;
  c.name = "Bar Chart";
  c.config.version = "1.2";
  ASSERT_TRUE(repo->Save(db.uc, c));
  EXPECT_EQ(db.text(fmt::format("SELECT search FROM component WHERE id = {}", c.id)), "bar chart");
  ASSERT_TRUE(repo->CreateDefaultComponentRef(db.uc, "sys.pie"));
  models::Component sys;
  sys.name = "Pie";
  sys.is_default_component = true;
  sys.default_component_ref = "sys.pie";
  ASSERT_TRUE(repo->Save(db.uc, sys));

  // Id 0 excludes no row, so "Pie" is taken; excluding the component's own id frees the name for
  // it. The fallbacks are the opposite of the expected answers, so an error fails the check too.
  EXPECT_TRUE(repo->AlreadyExists(db.uc, "Pie", 0).value_or(false));
  EXPECT_FALSE(repo->AlreadyExists(db.uc, "Pie", sys.id).value_or(true));
  EXPECT_TRUE(repo->ContainsDefaultComponent(db.uc, {c.id, sys.id}).value_or(false));
  EXPECT_FALSE(repo->ContainsDefaultComponent(db.uc, {c.id}).value_or(true));
  auto none = NewComponentRepo(::db_connector::tx::NewDetachedExtractor())->ContainsDefaultComponent(db.uc, {});
  ASSERT_TRUE(none);  // no statement for []
  EXPECT_FALSE(*none);

  auto by_key = repo->GetBySystemKey(db.uc, "sys.pie");
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->id, sys.id);
  auto no_key = repo->GetBySystemKey(db.uc, "sys.none");
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->has_value());

  auto super_info = std::make_shared<::tools::user_context::UserAccessInfo>();
  super_info->is_super_user = true;
  auto plain_info = std::make_shared<::tools::user_context::UserAccessInfo>();
  // Only the subquery is built from the case's context; the count itself runs under db.uc. A super
  // user counts both components, while an ordinary user and a context without a user count one.
  struct Case {
    const char* name;
    UserContext uc;
    std::int64_t want;
  };
  const Case cases[] = {
      {"super user", UserContext::New(db.uc, {::tools::user_context::WithUserInfo(super_info)}), 2},
      {"ordinary user", UserContext::New(db.uc, {::tools::user_context::WithUserInfo(plain_info)}), 1},
      {"no user", db.uc, 1},
  };
  for (const auto& k : cases)
    EXPECT_EQ(repo->Count(db.uc, {.SubQuery = repo->GetDefaultComponentQuery(k.uc)}).value_or(-1), k.want) << k.name;
  EXPECT_EQ(repo->Count(db.uc, {.Search = "chart"}).value_or(-1), 1);
  EXPECT_EQ(repo->List(db.uc, {.IncludeIDs = Ids{}}, std::nullopt, std::nullopt)->size(), 0u);
  // A page with its count: newest first, the count kept past the end and with limit 0.
  const struct {
    OptInt limit, offset;
    std::vector<std::uint64_t> want_ids;
  } pages[] = {{1, std::nullopt, {sys.id}}, {30, 1, {c.id}}, {30, 5, {}}, {0, std::nullopt, {}}};
  // With two rows stored, limit 1 gives the newer one, offset 1 the older one, and offset 5 or
  // limit 0 none, yet the total stays 2. In the failure text -1 stands for an unset limit or
  // offset.
  for (const auto& pg : pages) {
    auto page = repo->ListPage(db.uc, {}, pg.limit, pg.offset);
    ASSERT_TRUE(page) << page.error().what();
    std::vector<std::uint64_t> ids;
    for (const auto& row : page->rows) ids.push_back(row.id);
    EXPECT_EQ(ids, pg.want_ids) << pg.limit.value_or(-1) << "/" << pg.offset.value_or(-1);
    EXPECT_EQ(page->total, 2) << pg.limit.value_or(-1) << "/" << pg.offset.value_or(-1);
  }
  // The filter applies to the total as well as to the rows.
  EXPECT_EQ(repo->ListPage(db.uc, {.IncludeIDs = Ids{}}, 30, std::nullopt)->total, 0);

  auto got = repo->GetByID(db.uc, c.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.version, "1.2");
  ASSERT_TRUE(repo->Delete(db.uc, {c.id}));
  auto gone = repo->GetByID(db.uc, c.id);
  ASSERT_FALSE(gone);
  expect_not_found(gone.error(), "GetByID of a deleted component");
  // A save of a deleted component does not bring it back.
  auto saved = repo->Save(db.uc, c);
  ASSERT_FALSE(saved);
  expect_not_found(saved.error(), "Save of a deleted component");
  // The default component alone remains; a save that inserted the deleted one again would make
  // this 2.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM component"), 1);
}

TEST(WidgetColumnRepo, IndexRows) {
  RepoDb db;
  db.exec("INSERT INTO widget (id) VALUES (1), (2)");
  auto repo = NewWidgetColumnRepo(db.ext);
  // The first number is the widget and the last the column: column 100 belongs to widgets 1 and 2,
  // column 101 to widget 2 alone.
  ASSERT_TRUE(repo->Create(db.uc, {{1, 10, 100}, {2, 10, 100}, {2, 10, 101}}));
  auto ids = repo->GetWidgetIdsByColumnId(db.uc, 100);
  ASSERT_TRUE(ids);
  // Compared as sets, because the order of the ids is not part of the expectation.
  EXPECT_EQ(std::set<std::uint64_t>(ids->begin(), ids->end()), (std::set<std::uint64_t>{1, 2}));
  // Removing the pair (2, 100) and then all rows of widget 1 empties column 100 and leaves just
  // the row of widget 2 with column 101.
  ASSERT_TRUE(repo->DeleteByWidgetIdColumnId(db.uc, 2, 100));
  ASSERT_TRUE(repo->Delete(db.uc, {1}));
  EXPECT_TRUE(repo->GetWidgetIdsByColumnId(db.uc, 100)->empty());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM widget_column"), 1);
  auto err = NewWidgetColumnRepo(::db_connector::tx::NewDetachedExtractor())->DeleteByWidgetIdColumnId(db.uc, 1, 1);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().what().find("repository widgetColumnRepo DeleteByWidgetIdColumnId Delete failed"),
            std::string::npos);
}

}  // namespace
}  // namespace dashboard::internal::repository::db
