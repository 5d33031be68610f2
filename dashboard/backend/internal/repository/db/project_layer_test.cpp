// Projects, layers and settings items on the real schema.
#include <gtest/gtest.h>

#include <set>

#include "common/backend/tools/logging/writers.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace dashboard::internal::repository::db {
namespace {

using testing::expect_not_found;
using testing::RepoDb;

models::Project project_named(const std::string& name, const std::string& description = "") {
  models::Project p;
  p.name = name;
  p.description = description;
  return p;
}

std::vector<std::string> names_of(const std::vector<models::Project>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

TEST(ProjectRepo, ListConditionsOrdersAndPages) {
  RepoDb db;
  auto repo = NewProjectRepository(db.ext);
  // Two digits in each name make the text order equal to the number order, which the paging cases
  // rely on.
  for (int i = 0; i < 41; ++i) {
    auto p = project_named(fmt::format("p{:02}", i));
    ASSERT_TRUE(repo->Create(db.uc, p));
  }
  // In LIKE, % and _ are wildcards. "a 500 off" and "axb" are here because they would also match
  // the searches for 50% and a_b if the search text were not escaped.
  for (const char* name : {"a 50% off", "a 500 off", "a_b", "axb"}) {
    auto p = project_named(name);
    ASSERT_TRUE(repo->Create(db.uc, p));
  }

  // want_first is a prefix and may be empty when the order does not matter. want_count is the
  // total without the page, so it differs from want_rows wherever a limit or offset applies.
  struct Case {
    const char* name;
    ProjectListParams params;
    OptInt limit, offset;
    std::vector<std::string> want_first;  // the first names in order
    std::size_t want_rows;
    std::int64_t want_count;
  };
  // There are 45 projects, p00 to p40 and four that begin with a. Sorted by name those four come
  // first, so an offset of 30 skips them and p00 to p25; page two starts at p26 and has the
  // remaining 15 rows. An absent id list sets no condition, while a present but empty one matches
  // nothing.
  const Case cases[] = {
      {"newest first", {}, std::nullopt, std::nullopt, {"axb", "a_b"}, 45, 45},
      {"name with empty direction is ascending",
       {.OrderBy = "name"},
       2,
       std::nullopt,
       {"a 50% off", "a 500 off"},
       2,
       45},
      {"page two of 45", {.OrderBy = "name", .OrderDirection = "ASC"}, 30, 30, {"p26"}, 15, 45},
      {"a page past the end still counts", {.OrderBy = "name"}, 30, 60, {}, 0, 45},
      {"limit 0 still counts", {}, 0, std::nullopt, {}, 0, 45},
      {"search 50% is literal", {.Search = "50%"}, std::nullopt, std::nullopt, {"a 50% off"}, 1, 1},
      {"search a_b is literal", {.Search = "a_b"}, std::nullopt, std::nullopt, {"a_b"}, 1, 1},
      {"IncludeIDs absent", {.IncludeIDs = std::nullopt}, std::nullopt, std::nullopt, {}, 45, 45},
      {"IncludeIDs empty", {.IncludeIDs = Ids{}}, std::nullopt, std::nullopt, {}, 0, 0},
      {"Owners empty", {.Owners = Ids{}}, std::nullopt, std::nullopt, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto list = repo->List(db.uc, c.params, c.limit, c.offset);
    ASSERT_TRUE(list) << c.name << ": " << list.error().what();
    EXPECT_EQ(list->size(), c.want_rows) << c.name;
    auto names = names_of(*list);
    // The second bound keeps a list that came back too short from being read past its end; the
    // size check above already reports it.
    for (size_t i = 0; i < c.want_first.size() && i < names.size(); ++i) EXPECT_EQ(names[i], c.want_first[i]) << c.name;
    auto n = repo->Count(db.uc, c.params);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, c.want_count) << c.name;
    // The page and its count read together answer the same.
    auto page = repo->ListPage(db.uc, c.params, c.limit, c.offset);
    ASSERT_TRUE(page) << c.name << ": " << page.error().what();
    EXPECT_EQ(names_of(page->rows), names) << c.name;
    EXPECT_EQ(page->total, c.want_count) << c.name;
  }
}

TEST(ProjectRepo, RowsByIdentifier) {
  RepoDb db;
  auto repo = NewProjectRepository(db.ext);
  auto p = project_named("Sales", "Q1");
  ASSERT_TRUE(repo->Create(db.uc, p));
  // The search column joins name and description with a space and lower-cases them, so "Sales" and
  // "Q1" are stored as "sales q1".
  EXPECT_EQ(db.text(fmt::format("SELECT search FROM project WHERE id = {}", p.id)), "sales q1");

  // AlreadyExists: 0 skips none, the own id skips itself, letter case counts.
  EXPECT_EQ(repo->AlreadyExists(db.uc, 0, "Sales").value_or(false), true);
  // The fallback in value_or is the opposite of the expected answer, so a call that fails also
  // fails the check.
  EXPECT_EQ(repo->AlreadyExists(db.uc, p.id, "Sales").value_or(true), false);
  EXPECT_EQ(repo->AlreadyExists(db.uc, 0, "sales").value_or(true), false);

  auto missing = repo->Get(db.uc, p.id + 100);
  ASSERT_FALSE(missing);
  expect_not_found(missing.error(), "Get of a missing project");

  // A missing theme is not found.
  auto themed = project_named("Themed");
  // The number only has to name no theme, and this test inserts none.
  themed.theme_id = 4242;
  auto created = repo->Create(db.uc, themed);
  ASSERT_FALSE(created);
  expect_not_found(created.error(), "Create with a missing theme");

  ASSERT_TRUE(repo->Delete(db.uc, {p.id}));
  // Asking for the name of a missing project succeeds with an empty string, where Get reports not
  // found. The fallback "x" makes a real error show.
  EXPECT_EQ(repo->GetProjectName(db.uc, p.id).value_or("x"), "");

  // An edit racing a deletion does not bring the project back.
  auto edit = project_named("Sales again");
  auto updated = repo->Update(db.uc, p.id, edit);
  ASSERT_FALSE(updated);
  expect_not_found(updated.error(), "Update of a deleted project");
  // The count also covers the project with the missing theme: its failed Create must not have left
  // a row behind.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM project"), 0);
}

TEST(ProjectRepo, NoStatementForEmptyListsAndCountErrorsPassOn) {
  // A detached extractor has no database: any statement fails.
  auto uc = ::tools::user_context::UserContext::New(::tools::testing::test_ctx());
  auto repo = NewProjectRepository(::db_connector::tx::NewDetachedExtractor());
  // Success without a database shows that an empty id list returns before any statement is sent.
  EXPECT_TRUE(repo->Delete(uc, {}));
  // A failing count is an error, not "no such name".
  EXPECT_FALSE(repo->AlreadyExists(uc, 0, "x"));
  EXPECT_FALSE(NewWidgetRepo(::db_connector::tx::NewDetachedExtractor())->AlreadyExists(uc, 0, "x"));
  EXPECT_FALSE(NewComponentRepo(::db_connector::tx::NewDetachedExtractor())->AlreadyExists(uc, "x", 0));
}

TEST(ProjectRepo, ElementsForEntityDependencies) {
  RepoDb db;
  // Widget 1 is used by items 1 and 2 in project P and by item 7 in project Q, while the svg is
  // used by item 2 alone. Items 3 and 4 are text editors of different age, and items 5 and 6 are
  // tables that differ in their dataOption method.
  db.exec(R"sql(
    INSERT INTO widget (id, name) VALUES (1, 'w');
    INSERT INTO svg (id, name, svg_path) VALUES (1, 'img', 'p');
    INSERT INTO project (id, name) VALUES (1, 'P'), (2, 'Q');
    INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'Main'), (2, 2, 'Other');
    INSERT INTO settings_item (id, layer_id, type, widget_id, svg_id, payload, create_date) VALUES
      (1, 1, 'widget', 1, NULL, '{}', now()),
      (2, 1, 'widget', 1, 1, '{}', now()),
      (3, 1, 'text', NULL, NULL, '{"editorType": "1"}', now() - interval '1 hour'),
      (4, 1, 'text', NULL, NULL, '{"editorType": "1"}', now()),
      (5, 1, 'table', NULL, NULL, '{"name": "flat", "dataOption": {"method": "table"}}', now()),
      (6, 1, 'table', NULL, NULL, '{"name": "pivot", "dataOption": {"method": "aggregate"}}', now()),
      (7, 2, 'widget', 1, NULL, '{}', now());
  )sql");
  auto repo = NewProjectRepository(db.ext);
  auto by_widget = repo->GetByWidgetId(db.uc, 1);
  ASSERT_TRUE(by_widget);
  EXPECT_EQ(by_widget->size(), 2u);  // each project once
  // Only item 2 refers to the svg, so one project is expected.
  auto by_svg = repo->GetBySvgId(db.uc, 1);
  ASSERT_TRUE(by_svg && by_svg->size() == 1);
  auto editors = repo->GetHTMLEditors(db.uc, 1);
  ASSERT_TRUE(editors && editors->size() == 2);
  // Collected into a set so that the test does not depend on the order in which the editors come
  // back.
  std::set<std::pair<std::uint64_t, std::string>> got;
  for (const auto& e : *editors) got.emplace(e.id, e.name);
  // An editor's name is its layer's name and a running number. Item 3 is an hour older than item 4
  // and gets number 1.
  EXPECT_EQ(got, (std::set<std::pair<std::uint64_t, std::string>>{{3, "Main/HTMLEditor1"}, {4, "Main/HTMLEditor2"}}));
  // The method in dataOption tells the two kinds of table apart: "table" makes item 5 flat and
  // "aggregate" makes item 6 a pivot table.
  auto flat = repo->GetFlatTables(db.uc, 1);
  ASSERT_TRUE(flat && flat->size() == 1);
  EXPECT_EQ(flat->front().name, "flat");
  auto pivot = repo->GetPivotTables(db.uc, 1);
  ASSERT_TRUE(pivot && pivot->size() == 1);
  EXPECT_EQ(pivot->front().id, 6u);
}

// Id 0 makes a new item, any other value one that carries its id. The uid is built from the type
// and the payload's length, so two items of one type with payloads of equal length share it.
models::SettingsItem item(const std::string& type, const std::string& payload, std::uint64_t id = 0) {
  models::SettingsItem s;
  s.id = id;
  s.type = type;
  s.uid = fmt::format("{}-{}", type, payload.size());
  s.payload = models::PayloadType(payload);
  s.gridster_settings = ::tools::types::RawJSON(R"({"x":1})");
  return s;
}

// A layer repository on a database of its own, with projects 1 and 2 in place. The log goes to
// memory so that a test can check what was reported about an item that could not be read.
struct LayerFixture {
  RepoDb db;
  std::shared_ptr<::tools::logging::MemoryWriter> log_out = std::make_shared<::tools::logging::MemoryWriter>();
  std::shared_ptr<::tools::logging::Logger> log = std::make_shared<::tools::logging::Logger>();
  std::shared_ptr<LayerRepo> repo;
  LayerFixture() {
    log->set_output(log_out);
    repo = NewLayerRepository(db.ext, log);
    db.exec("INSERT INTO project (id, name) VALUES (1, 'P'), (2, 'Q')");
  }
  // Creates the layer through the repository, without items, and returns the id that Create wrote
  // into the model.
  std::uint64_t layer(std::uint64_t project, const std::string& name, std::int64_t order) {
    models::Layer l;
    l.project_id = project;
    l.name = name;
    l.order = order;
    EXPECT_TRUE(repo->Create(db.uc, l));
    return l.id;
  }
  // The ids of the saved filters that have a link, from whatever item or layer. Several links to
  // one filter show up once, and an id that cannot be read becomes -1, which makes a comparison
  // fail.
  std::set<std::int64_t> links() {
    std::set<std::int64_t> out;
    auto rs = db.pool->query(db.uc, "SELECT entity_id FROM entity_settings_item WHERE entity_type = 'filter'");
    for (const auto& r : rs->rows) out.insert(r[0].as_int64().value_or(-1));
    return out;
  }
};

TEST(LayerRepo, UpdateReplacesChildrenInsideTheCallersTransaction) {
  LayerFixture f;
  auto id = f.layer(1, "Main", 0);

  models::Layer l;
  l.project_id = 1;
  l.name = "Main";
  l.settings.emplace();
  // Of the four items, filters 7 and 9 should be linked. Filter 11 has a number where a list is
  // expected, and the table has no filter to link to.
  l.settings->push_back(item("filter", R"({"id": 7, "name": "f7", "value": ["a"], "dont_override": "false"})"));
  l.settings->push_back(item("filter", R"({"id": 9, "name": "f9", "value": []})"));
  l.settings->push_back(item("filter", R"({"id": 11, "value": 5})"));  // value is no list: no link
  l.settings->push_back(item("table", R"({"name": "t", "type": 1, "dataOption": {"method": "table"}})"));
  models::SettingsDisplayBinding dbind;
  dbind.binding_from = "filter-1";
  dbind.payload.cols = 2;
  // Several dependencies under one display binding, so that reading back uid4 at index 4 shows
  // that their order survives the insert.
  for (int i = 0; i < 5; ++i) dbind.dependencies.push_back({0, 0, fmt::format("uid{}", i)});
  l.display_bindings = {dbind};

  // First the items, then the same items (ids carried) with bindings between them.
  ASSERT_TRUE(f.repo->Update(f.db.uc, id, l));
  models::SettingsBinding b;
  // The first Update has written the new item ids into l, and a binding can only name an item
  // whose id is known. That is why the layer is updated twice.
  b.bind_settings_item_id = l.settings->at(1).id;
  b.dataset_id = 3;
  b.column_id = 4;
  b.binding_type = "suggest";
  // Neither copy carries an id, so the same binding given twice must become two rows.
  l.settings->at(0).bindings = {b, b};
  // The user context is made from the transaction's context, so the repository finds the open
  // transaction through it and its statements run there.
  auto st = f.db.inj->Transaction(f.db.uc, [&](const Ctx& tx) -> Status {
    auto uc = ::tools::user_context::UserContext::New(tx);
    return f.repo->Update(uc, id, l);
  });
  ASSERT_TRUE(st) << st.error().what();
  // Filter 11 has no link and the update still succeeded; its item is saved all the same, as the
  // four items read below show.
  EXPECT_EQ(f.links(), (std::set<std::int64_t>{7, 9}));
  EXPECT_NE(f.log_out->text().find("Error during unmarshalling payload in filter"), std::string::npos)
      << f.log_out->text();

  auto got = f.repo->Get(f.db.uc, id);
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_TRUE(got->settings && got->settings->size() == 4);
  EXPECT_EQ(got->settings->at(0).bindings.size(), 2u);
  // The settings go in as raw JSON and must come back with the same text, not merely an equal
  // value.
  EXPECT_EQ(got->settings->at(0).gridster_settings.bytes().value_or(""), R"({"x":1})");
  ASSERT_EQ(got->display_bindings.size(), 1u);
  EXPECT_EQ(got->display_bindings[0].payload.cols, 2);
  ASSERT_EQ(got->display_bindings[0].dependencies.size(), 5u);
  EXPECT_EQ(got->display_bindings[0].dependencies[4].settings_item_uid, "uid4");

  // Carried item ids of the layer are kept; no display bindings in the record removes them.
  models::Layer again = *got;
  again.display_bindings.clear();
  // Only the first item, filter 7, stays in the record. Update must delete the other three, and
  // the link of filter 9 has to go with its item.
  again.settings->resize(1);
  again.settings->at(0).bindings.clear();  // they point at an item that goes
  auto kept_id = again.settings->at(0).id;
  auto st2 = f.repo->Update(f.db.uc, id, again);
  ASSERT_TRUE(st2) << st2.error().what();
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM settings_display_binding"), 0);
  // Update sends no delete for the dependencies, so this shows that they go together with their
  // display binding.
  EXPECT_EQ(f.db.scalar("SELECT count(*) FROM settings_display_binding_dependency"), 0);
  // The item was deleted and inserted again during the update, so finding it under the same id
  // shows that the carried id was used.
  EXPECT_EQ(f.db.scalar(fmt::format("SELECT count(*) FROM settings_item WHERE id = {}", kept_id)), 1);
  EXPECT_EQ(f.links(), (std::set<std::int64_t>{7}));
}

TEST(LayerRepo, ForeignItemIdFailsAndTheRollbackKeepsTheLayer) {
  LayerFixture f;
  auto mine = f.layer(1, "Mine", 0);
  auto other = f.layer(1, "Other", 1);
  models::Layer o;
  o.project_id = 1;
  o.name = "Other";
  o.settings.emplace();
  o.settings->push_back(item("text", "{}"));
  ASSERT_TRUE(f.repo->Update(f.db.uc, other, o));
  // Update writes the new ids back into the record, which gives the test a real item id that
  // belongs to the other layer.
  auto foreign_id = o.settings->at(0).id;

  models::Layer m;
  m.project_id = 1;
  m.name = "Mine";
  m.settings.emplace();
  m.settings->push_back(item("filter", R"({"id": 7, "value": []})"));
  // Leaves the layer with one filter item, whose id m now carries; the cases below must not change
  // this state.
  ASSERT_TRUE(f.repo->Update(f.db.uc, mine, m));

  struct Case {
    const char* name;
    std::uint64_t carried;
  };
  // The second id is far beyond the few items inserted here, so the sequence has not reached it.
  for (const Case& c : {Case{"an item of another layer", foreign_id}, Case{"an id not given yet", foreign_id + 1000}}) {
    // The copy keeps its own valid item and adds one with a wrong id, so the failure comes from
    // the added item alone. The new name would show up if the layer's row had been written.
    models::Layer bad = m;
    bad.name = "Renamed";
    bad.settings->push_back(item("text", "{}", c.carried));
    // The lambda returns the failed status, so the transaction is rolled back and the caller gets
    // the error.
    auto st = f.db.inj->Transaction(f.db.uc, [&](const Ctx& tx) -> Status {
      return f.repo->Update(::tools::user_context::UserContext::New(tx), mine, bad);
    });
    ASSERT_FALSE(st) << c.name;
    // The text names the step that failed: the id check reports as Save, whereas a failed delete
    // would report as Delete.
    EXPECT_NE(st.error().what().find("repository layerRepo Update Save failed"), std::string::npos) << c.name;
    auto still = f.repo->Get(f.db.uc, mine);
    ASSERT_TRUE(still) << c.name;
    EXPECT_EQ(still->name, "Mine") << c.name;
    ASSERT_EQ(still->settings->size(), 1u) << c.name;
    EXPECT_EQ(still->settings->at(0).id, m.settings->at(0).id) << c.name;
    // The foreign item must still belong to the other layer, since a carried id must not move an
    // item between layers.
    EXPECT_EQ(f.db.scalar(fmt::format("SELECT layer_id FROM settings_item WHERE id = {}", foreign_id)),
              static_cast<std::int64_t>(other))
        << c.name;
  }
  // The link of the first layer's own filter item has survived both failed updates.
  EXPECT_EQ(f.links(), (std::set<std::int64_t>{7}));

  // A layer that is gone is not written back.
  ASSERT_TRUE(f.repo->Delete(f.db.uc, mine));
  auto gone = f.repo->Update(f.db.uc, mine, m);
  ASSERT_FALSE(gone);
  expect_not_found(gone.error(), "Update of a deleted layer");
  // The failed update must not have inserted the layer again under its old id.
  EXPECT_EQ(f.db.scalar(fmt::format("SELECT count(*) FROM layer WHERE id = {}", mine)), 0);
}

TEST(LayerRepo, ListOrderAndLookups) {
  LayerFixture f;
  // In project 1 the names and the order numbers run against each other: b has 0 and a has 1. The
  // first name in a result therefore tells which sort was used.
  f.layer(1, "b", 0);
  f.layer(1, "a", 1);
  auto q = f.layer(2, "c", 0);
  auto list = f.repo->List(f.db.uc, {.ProjectID = 1, .OrderBy = "name"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ(list->at(0).name, "b");  // no direction: by order
  // A layer without items has a settings list that is present and empty, which differs from an
  // absent one.
  EXPECT_TRUE(list->at(0).settings && list->at(0).settings->empty());
  auto by_name =
      f.repo->List(f.db.uc, {.ProjectID = 1, .OrderBy = "name", .OrderDirection = "ASC"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(by_name && by_name->size() == 2);
  EXPECT_EQ(by_name->at(0).name, "a");
  // The column is called order, a reserved word in SQL, so this case fails if the name reaches the
  // statement unquoted.
  auto by_order =
      f.repo->List(f.db.uc, {.ProjectID = 1, .OrderBy = "order", .OrderDirection = "DESC"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(by_order && by_order->size() == 2) << (by_order ? "" : by_order.error().what());
  EXPECT_EQ(by_order->at(0).name, "a");
  // No project is given, so the search runs over all three layers and finds the one named c.
  EXPECT_EQ(f.repo->Count(f.db.uc, {.Search = "c"}).value_or(0), 1);
  EXPECT_TRUE(f.repo->AlreadyExists(f.db.uc, 0, 1, "a").value_or(false));
  // Layer a exists in project 1 only, so the same name is still free in project 2.
  EXPECT_FALSE(f.repo->AlreadyExists(f.db.uc, 0, 2, "a").value_or(true));

  EXPECT_EQ(f.repo->GetProjectID(f.db.uc, q).value_or(0), 2u);
  ASSERT_TRUE(f.repo->Delete(f.db.uc, q));
  // After the delete the lookup still succeeds and answers 0, while Get of the same layer below
  // reports not found.
  auto gone = f.repo->GetProjectID(f.db.uc, q);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0u);
  auto missing = f.repo->Get(f.db.uc, q);
  ASSERT_FALSE(missing);
  expect_not_found(missing.error(), "Get of a deleted layer");
}

TEST(SettingsItemRepo, SavedFilterCallbacks) {
  RepoDb db;
  // Items 1 to 3 name filter 7 and differ in dont_override: "false", "true" and absent. Item 4
  // names filter 8. An update of filter 7 may therefore change item 1 alone. The links are
  // inserted by hand because these rows do not pass through the repository.
  db.exec(R"sql(
    INSERT INTO project (id) VALUES (1);
    INSERT INTO layer (id, project_id) VALUES (1, 1);
    INSERT INTO filter_read_only (id, name, key, position, type, action, dataset_id, custom_select, filters,
                                  create_date, update_date)
      VALUES (7, 'Region', 'region', 'top', 'select', 'in', 12, '[]', '[]', now(), now());
    INSERT INTO settings_item (id, layer_id, type, payload) VALUES
      (1, 1, 'filter', '{"id": 7, "name": "old", "dont_override": "false", "create_date": "c1", "update_date": "u1"}'),
      (2, 1, 'filter', '{"id": 7, "name": "old", "dont_override": "true"}'),
      (3, 1, 'filter', '{"id": 7, "name": "old"}'),
      (4, 1, 'filter', '{"id": 8, "name": "old", "dont_override": "false"}');
    INSERT INTO entity_settings_item VALUES ('filter', 7, 1), ('filter', 7, 2), ('filter', 7, 3), ('filter', 8, 4);
  )sql");
  auto repo = NewSettingsItemRepository(db.ext);
  auto update = repo->SynchronizerUpdateFilter();

  auto conn = db.pg.connect();
  // The value has no id, so the callback cannot tell which filter changed and must answer with
  // exactly this error.
  auto missing = update(db.uc, *conn, nlohmann::json{{"name", "x"}}, nlohmann::json());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "repository settingsItemRepo SynchronizerUpdateFilter id doesnt exist in value");

  // In a transaction of the test's own, as the mirror consumer runs them.
  auto st = conn->transaction(db.uc, [&](::tools::db::Conn& tx) -> Status {
    return update(db.uc, tx, nlohmann::json{{"id", 7}, {"name", "Region"}}, nlohmann::json());
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(db.text("SELECT payload->>'name' FROM settings_item WHERE id = 1"), "Region");
  // The value passed in holds just an id and a name, so the key and the dataset checked here must
  // come from the filter_read_only row.
  EXPECT_EQ(db.text("SELECT payload->>'key' FROM settings_item WHERE id = 1"), "region");
  // The saved filter has dates of its own, but the item must keep the c1 and u1 it had before.
  EXPECT_EQ(db.text("SELECT payload->>'create_date' FROM settings_item WHERE id = 1"), "c1");
  EXPECT_EQ(db.text("SELECT payload->>'update_date' FROM settings_item WHERE id = 1"), "u1");
  // The filter's dataset 12 is put under dataset_select, the same payload path from which
  // HasDatasetAccess reads an item's dataset.
  EXPECT_EQ(db.text("SELECT payload->'dataset_select'->>'dataset_id' FROM settings_item WHERE id = 1"), "12");
  for (int unchanged : {2, 3, 4})
    EXPECT_EQ(db.text(fmt::format("SELECT payload->>'name' FROM settings_item WHERE id = {}", unchanged)), "old")
        << unchanged;

  auto del = repo->SynchronizerDeleteFilter();
  // A delete ignores dont_override: all three items of filter 7 go, including the two that the
  // update left alone.
  st = conn->transaction(db.uc, [&](::tools::db::Conn& tx) -> Status { return del(db.uc, tx, 7); });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings_item"), 1);  // only the item of filter 8

  // Get of a missing item, Update of a missing row.
  auto got = repo->Get(db.uc, 1);
  ASSERT_FALSE(got);
  expect_not_found(got.error(), "Get of a deleted item");
  models::SettingsItem s;
  s.layer_id = 1;
  auto up = repo->Update(db.uc, 1, s);
  ASSERT_FALSE(up);
  expect_not_found(up.error(), "Update of a deleted item");
  // The failed Update must not have created the item under id 1.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings_item WHERE id = 1"), 0);
}

TEST(SettingsBindingRepo, InsertsNewAndRewritesExistingOnly) {
  RepoDb db;
  db.exec(R"sql(INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);
                INSERT INTO settings_item (id, layer_id) VALUES (1, 1), (2, 1);)sql");
  auto repo = NewSettingsBindingRepository(db.ext);
  // One binding goes through three calls: with id 0 it is inserted, with its new id it is
  // rewritten, and with an unknown id it is refused.
  std::vector<models::SettingsBinding> bindings(1);
  bindings[0].settings_item_id = 1;
  bindings[0].bind_settings_item_id = 2;
  bindings[0].binding_type = "suggest";
  ASSERT_TRUE(repo->Create(db.uc, bindings));
  // Create writes the new id back into the caller's binding, and the second call depends on it to
  // find the row.
  ASSERT_NE(bindings[0].id, 0u);
  bindings[0].binding_type = "fixed";
  ASSERT_TRUE(repo->Create(db.uc, bindings));
  EXPECT_EQ(db.text("SELECT binding_type FROM settings_binding"), "fixed");
  bindings[0].id += 100;  // a binding that does not exist is not made under that id
  auto st = repo->Create(db.uc, bindings);
  ASSERT_FALSE(st);
  expect_not_found(st.error(), "Create of a binding under an unknown id");
  // Still one row, so the second call changed the first row instead of adding another, and the
  // refused call left nothing.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings_binding"), 1);
  std::vector<models::SettingsBinding> none;
  // The detached extractor has no database, so success shows that an empty list sends no
  // statement.
  EXPECT_TRUE(NewSettingsBindingRepository(::db_connector::tx::NewDetachedExtractor())->Create(db.uc, none));
}

TEST(SettingsItemColumnRepo, IndexRows) {
  RepoDb db;
  db.exec(R"sql(INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);
                INSERT INTO settings_item (id, layer_id) VALUES (1, 1), (2, 1);)sql");
  auto repo = NewSettingsItemColumnRepo(db.ext);
  // The first number of each row is the settings item and the last is the column, as the lookups
  // below show. Column 100 belongs to items 1 and 2, and column 101 to item 2 alone.
  ASSERT_TRUE(repo->Create(db.uc, {{1, 10, 100}, {2, 10, 100}, {2, 10, 101}}));
  auto ids = repo->GetTableIdsByColumnId(db.uc, 100);
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::set<std::uint64_t>(ids->begin(), ids->end()), (std::set<std::uint64_t>{1, 2}));
  // Removes one pair only: item 1 keeps column 100, and item 2 keeps column 101 until it is
  // deleted below.
  ASSERT_TRUE(repo->DeleteByTableIdColumnId(db.uc, 2, 100));
  EXPECT_EQ(repo->GetTableIdsByColumnId(db.uc, 100)->size(), 1u);
  ASSERT_TRUE(repo->Delete(db.uc, {2}));
  EXPECT_TRUE(repo->GetTableIdsByColumnId(db.uc, 101)->empty());
  // Item 1 with column 100 is the last row left, so the table must be empty afterwards.
  ASSERT_TRUE(repo->DeleteByColumnId(db.uc, 100));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings_item_column"), 0);

  auto detached = NewSettingsItemColumnRepo(::db_connector::tx::NewDetachedExtractor());
  // Empty lists return before a statement is needed, whereas the lookup below has to reach the
  // database and therefore fails.
  EXPECT_TRUE(detached->Create(db.uc, {}));
  EXPECT_TRUE(detached->Delete(db.uc, {}));
  auto err = detached->GetTableIdsByColumnId(db.uc, 1);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().what().find("repository SettingsItemColumnRepo GetTableIdsByColumnId Scan failed"),
            std::string::npos);
}

}  // namespace
}  // namespace dashboard::internal::repository::db
