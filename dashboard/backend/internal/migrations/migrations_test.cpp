// The dashboard's migrations on a fresh database: up, down to every version and up again, with the
// schema's names and defaults as they stand.
#include "dashboard/backend/internal/migrations/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/encoding/base64.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/migrations/steps.hpp"
#include "dashboard/backend/internal/services/component-service/validations.hpp"

namespace dashboard::internal::migrations {
namespace {

// Every test gets its own fixture object and with it its own database. pg is declared before conn
// because conn is initialised from it; members are destroyed in reverse, so the connection closes
// before the database object goes.
struct Schema : ::testing::Test {
  // The query must name its column n and give a value that is not null, as the value is
  // dereferenced unchecked. A failed query yields -1, which no row count can equal, so the
  // comparison in the test fails.
  std::int64_t count(const std::string& sql) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql);
    return r ? *r->get<std::int64_t>("n") : -1;
  }
  // The query must name its column t. A null and a failed query both read as an empty text, so
  // compare with a non-empty one to notice either.
  std::string text(const std::string& sql) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql);
    return r ? r->get<std::string>("t").value_or("") : "";
  }
  ::tools::platform::Status migrate_to(const std::string& version, bool down = false) {
    // A new runner is built for every call, with the default Deps: no packages, no component
    // service and no cleanup. The down flag chooses downgrade() over migrate() for the same target
    // version.
    auto runner = new_runner(*conn, version);
    if (!runner) return std::unexpected(runner.error());
    auto ctx = ::tools::testing::test_ctx();
    return down ? (*runner)->downgrade(ctx) : (*runner)->migrate(ctx);
  }
  ::tools::testing::PgDatabase pg;
  std::unique_ptr<::tools::db::Conn> conn = pg.connect();
};

// Walks the whole chain: up to the last version, down one version at a time, then up again in one
// go. The second ascent works only if the downgrades left nothing that an upgrade wants to create
// anew, so a new migration with an incomplete downgrade shows here.
TEST_F(Schema, UpDownToEveryVersionAndUpAgain) {
  ASSERT_TRUE(migrate_to("1.7.0.5"));
  EXPECT_EQ(text("SELECT version AS t FROM version"), "1.7.0.5");
  EXPECT_EQ(count("SELECT count(*) AS n FROM migrations"), 48);
  EXPECT_EQ(count("SELECT count(*) AS n FROM migrations WHERE state = 'success'"), 47);
  EXPECT_EQ(text("SELECT state AS t FROM migrations WHERE type = 'repeatable' AND version = '1.0.8.2'"), "registered");
  struct {
    const char* sql;
    std::int64_t want;
  } checks[] = {
      {"SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'layer' AND column_name = "
       "'layer_type' AND column_default = '''default''::text'",
       1},
      {"SELECT count(*) AS n FROM pg_constraint WHERE conname IN ('uk_theme_name', 'uk_svg_name', "
       "'fk_theme_pallets', 'fk_project_theme', 'fk_widget_component', 'fk_project_layers', "
       "'fk_settings_display_binding_dependency_settings_display_binding', 'fk_settings_item_svg')",
       8},
      {"SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'settings_item' AND column_name = "
       "'payload' AND data_type = 'jsonb'",
       1},
      {"SELECT count(*) AS n FROM pg_indexes WHERE indexname IN ('layer_project_id_index', "
       "'settings_item_layer_id_index', 'settings_item_widget_id_index', 'widget_component_id_index', "
       "'fk_theme_pallets', 'fk_project_theme', 'idx_users_rights_access_right', 'idx_groups_rights_access_right')",
       8},
      {"SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'area_value'", 0},
      {"SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'widget' AND column_name = "
       "'name_alignment' AND column_default = '''''::text'",
       1},
  };
  // Each want is the number of catalogue rows that must match. The lists of eight names want 8, so
  // one missing constraint or index gives 7 and fails, and the failing query is printed.
  for (const auto& c : checks) EXPECT_EQ(count(c.sql), c.want) << c.sql;

  // Rights levels move with 1.0.4.2 both ways.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(),
                                "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) "
                                "VALUES ('project', 1, 1, 3)"));
  // Repeatable migrations are left out because they are no versions the schema can be brought down
  // to; their version numbers would be wrong targets in the loop below.
  const auto list = all();
  std::vector<std::string> versions;
  for (const auto& m : list) {
    if (m.kind != ::migrations::Kind::Repeatable) versions.push_back(m.version);
  }
  for (auto i = versions.size() - 1; i-- > 0;) {
    const auto& v = versions[i];
    ASSERT_TRUE(migrate_to(v, true)) << v;
    EXPECT_EQ(text("SELECT version AS t FROM version"), v);
  }
  EXPECT_EQ(count("SELECT access_right AS n FROM users_rights"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.tables WHERE table_name IN ('theme', 'svg')"), 0);
  ASSERT_TRUE(migrate_to("1.7.0.5"));
  EXPECT_EQ(text("SELECT version AS t FROM version"), "1.7.0.5");
  EXPECT_EQ(count("SELECT access_right AS n FROM users_rights"), 3);
}

// Payloads seeded as bytes before 1.0.14.2: valid JSON is kept, bytes that are not UTF-8 become {}, a
// null payload stays null; the downgrade gives the text back as bytes.
TEST_F(Schema, PayloadToJsonb) {
  // Stops one version early, where payload still holds bytes, so that the rows below can be stored
  // in their old form.
  ASSERT_TRUE(migrate_to("1.0.14.1"));
  auto ctx = ::tools::testing::test_ctx();
  // Row 1 carries a two-byte letter to show that the bytes are decoded as UTF-8. Row 2 starts with
  // 0xff, a byte that occurs nowhere in valid UTF-8. Row 3 has no payload.
  ASSERT_TRUE(conn->exec_script(ctx,
                                "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);"
                                "INSERT INTO settings_item (id, layer_id, payload) VALUES "
                                "(1, 1, convert_to('{\"a\": [1, \"ж\"]}', 'UTF8')), (2, 1, '\\xff00'::bytea), "
                                "(3, 1, NULL)"));
  ASSERT_TRUE(migrate_to("1.0.14.2"));
  // The seeded text already has the spacing in which jsonb prints itself, so the same string
  // serves here and after the downgrade. Text with other spacing or key order would come back
  // changed.
  EXPECT_EQ(text("SELECT payload::text AS t FROM settings_item WHERE id = 1"), R"({"a": [1, "ж"]})");
  EXPECT_EQ(text("SELECT payload::text AS t FROM settings_item WHERE id = 2"), "{}");
  EXPECT_EQ(count("SELECT count(*) AS n FROM settings_item WHERE id = 3 AND payload IS NULL"), 1);
  ASSERT_TRUE(migrate_to("1.0.14.1", true));
  EXPECT_EQ(text("SELECT convert_from(payload, 'UTF8') AS t FROM settings_item WHERE id = 1"), R"({"a": [1, "ж"]})");
}

// The final schema's names, cascades and view, each as the statements that set the case up and a query
// giving the text that shows it.
TEST_F(Schema, FinalSchemaCascadesAndView) {
  ASSERT_TRUE(migrate_to("1.7.0.5"));
  // One table holds all cases, and each runs in a transaction of its own, so ids such as 1 may be
  // used again in the next. An empty setup means that the case looks at the schema alone.
  struct {
    const char* name;
    const char* setup;
    // The query has to fold its result into a single text. Where rows are joined, ORDER BY fixes
    // their order, as in the column list; the case with 'search' among its names expects no
    // widget.search in the answer, so it also proves that the column is gone.
    const char* query;
    // In '3/1', settings item 1 went with widget 1 and item 2 with its svg, while item 3 stays
    // because widget 2 merely lost its component. In the author case, svg 3 appears twice as user
    // 6 is mirrored twice, once with a null middle name that makes the author null; svg 2 has an
    // owner that is not mirrored and still gets its row.
    const char* want;
  } cases[] = {
      {"long constraint name kept", "",
       "SELECT count(*)::text AS t FROM pg_constraint WHERE conname = "
       "'fk_settings_display_binding_dependency_settings_display_binding'",
       "1"},
      {"mirror and index columns", "",
       "SELECT string_agg(table_name || '.' || column_name || ':' || data_type, ',' ORDER BY table_name, column_name) "
       "AS t FROM information_schema.columns WHERE (table_name = 'filter_read_only' AND column_name IN "
       "('default_value', 'filters', 'custom_select', 'has_default_value')) OR (table_name = 'settings_binding' AND "
       "column_name = 'binding_type') OR (table_name = 'widget' AND column_name IN ('search', 'data_options'))",
       "filter_read_only.custom_select:text,filter_read_only.default_value:text,filter_read_only.filters:text,"
       "filter_read_only.has_default_value:boolean,settings_binding.binding_type:text,widget.data_options:bytea"},
      {"layer delete cascades",
       "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);"
       "INSERT INTO settings_item (id, layer_id, type) VALUES (1, 1, 'filter'), (2, 1, 'table');"
       "INSERT INTO settings_binding (settings_item_id, bind_settings_item_id) VALUES (1, 2), (2, 1);"
       "INSERT INTO settings_item_column VALUES (1, 1, 1);"
       "INSERT INTO entity_settings_item VALUES ('filter', 1, 1);"
       "INSERT INTO settings_display_binding (id, layer_id) VALUES (1, 1);"
       "INSERT INTO settings_display_binding_dependency (settings_display_binding_id) VALUES (1);"
       "DELETE FROM layer WHERE id = 1;",
       "SELECT ((SELECT count(*) FROM settings_item) + (SELECT count(*) FROM settings_binding) + (SELECT count(*) "
       "FROM settings_item_column) + (SELECT count(*) FROM entity_settings_item) + (SELECT count(*) FROM "
       "settings_display_binding) + (SELECT count(*) FROM settings_display_binding_dependency))::text AS t",
       "0"},
      {"widget, svg and component deletes",
       "INSERT INTO component (id) VALUES (1); INSERT INTO widget (id, component_id) VALUES (1, 1), (2, 1);"
       "INSERT INTO svg (id, name, svg_path) VALUES (1, 'a', 'p');"
       "INSERT INTO settings_item (id, widget_id) VALUES (1, 1); INSERT INTO settings_item (id, svg_id) VALUES (2, 1);"
       "INSERT INTO settings_item (id, widget_id) VALUES (3, 2);"
       "DELETE FROM widget WHERE id = 1; DELETE FROM svg; DELETE FROM component;",
       "SELECT string_agg(id::text, ',') || '/' || (SELECT count(*) FROM widget WHERE component_id IS NULL) AS t "
       "FROM settings_item",
       "3/1"},
      {"theme delete",
       "INSERT INTO theme (id, name) VALUES (1, 't'); INSERT INTO pallet (theme_id, name) VALUES (1, 'p');"
       "INSERT INTO project (id, theme_id) VALUES (1, 1); DELETE FROM theme;",
       "SELECT (SELECT count(*) FROM pallet) || '/' || coalesce(theme_id::text, 'null') AS t FROM project", "0/null"},
      {"default component key renamed and deleted",
       "INSERT INTO default_components_ref VALUES ('a', now()), ('b', now());"
       "INSERT INTO component (id, default_component_ref) VALUES (1, 'a'), (2, 'b');"
       "UPDATE default_components_ref SET default_component_key = 'c' WHERE default_component_key = 'a';"
       "DELETE FROM default_components_ref WHERE default_component_key = 'b';",
       "SELECT string_agg(coalesce(default_component_ref, 'null'), ',' ORDER BY id) AS t FROM component", "c,null"},
      {"user mirror takes repeated ids; author of view_svg",
       "INSERT INTO app_users_read_only (id, first_name, middle_name, last_name) VALUES (5, 'F', 'M', 'L'), "
       "(6, 'F', NULL, 'L'), (6, 'G', 'M', 'L');"
       "INSERT INTO svg (id, name, svg_path, owner_id) VALUES (1, 'a', 'p', 5), (2, 'b', 'p', 7);"
       "INSERT INTO svg (id, name, svg_path, owner_id) VALUES (3, 'c', 'p', 6);",
       "SELECT string_agg(id || '=' || coalesce(author, 'null'), ',' ORDER BY id, author) AS t FROM view_svg",
       "1=L F M,2=null,3=L G M,3=null"},
  };
  // The setup is left uncommitted: the query sees it because it uses the same connection, and
  // ROLLBACK then removes it. Setup and rollback are asserted, since a failure there would leave
  // an open or aborted transaction for the next case.
  for (const auto& c : cases) {
    auto ctx = ::tools::testing::test_ctx();
    ASSERT_TRUE(conn->exec_script(ctx, std::string("BEGIN;") + c.setup)) << c.name;
    EXPECT_EQ(text(c.query), c.want) << c.name;
    ASSERT_TRUE(conn->exec_script(ctx, "ROLLBACK;")) << c.name;
  }
  // Sorted by position rather than by name, so this also fixes the order of the view's columns,
  // with author at the end. CREATE OR REPLACE VIEW can only append columns, so a later change has
  // to keep this order or drop the view.
  EXPECT_EQ(text("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) AS t FROM information_schema.columns "
                 "WHERE table_name = 'view_svg'"),
            "id,create_date,update_date,name,svg_path,owner_id,search,area_values,author");
}

// Data steps on rows seeded at the version before them: each case seeds at `at`, migrates to `to` and
// reads the text that shows the step, or expects the input to stop the migration.
TEST(DataSteps, OnRowsSeededAtTheirOldVersions) {
  // A plain TEST rather than the Schema fixture, because every case starts from another old
  // version and opens its own database in the loop.
  struct {
    const char* name;
    const char* at;
    const char* seed;
    const char* to;
    const char* query;  // nullptr: the migration must fail
    const char* want;
  } cases[] = {
      {"1.0.14.2 payload that is text but not JSON", "1.0.14.1",
       "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);"
       "INSERT INTO settings_item (id, layer_id, payload) VALUES (1, 1, convert_to('not json', 'UTF8'))",
       "1.0.14.2", nullptr, ""},
      {"1.1.0.1 moves map widgets, keeping every other key", "1.0.14.2",
       "INSERT INTO default_components_ref VALUES ('map', now()), ('geodata-leaflet', now());"
       "INSERT INTO component (id, default_component_ref) VALUES (1, 'geodata-leaflet'), (2, 'map');"
       "INSERT INTO widget (id, component_id, data_options) VALUES (1, 1, convert_to('[{\"dataset_id\": 3, \"mine\": "
       "true, \"blocks\": [{\"key\": \"Value\", \"x\": 1}, {\"key\": \"Name\"}]}]', 'UTF8'))",
       "1.1.0.1",
       "SELECT (convert_from(data_options, 'UTF8')::jsonb = '[{\"dataset_id\": 3, \"mine\": true, \"blocks\": "
       "[{\"key\": \"Size\", \"x\": 1}, {\"key\": \"Name\"}, {\"key\": \"Label\", \"agg_fn\": \"\", \"columns\": "
       "[]}]}]'::jsonb) || '/' || component_id || '/' || component_changed AS t FROM widget",
       "true/2/true"},
      {"1.1.0.1 without map but with map widgets", "1.0.14.2",
       "INSERT INTO default_components_ref VALUES ('geodata-leaflet', now());"
       "INSERT INTO component (id, default_component_ref) VALUES (1, 'geodata-leaflet');"
       "INSERT INTO widget (id, component_id) VALUES (1, 1)",
       "1.1.0.1", nullptr, ""},
      {"1.1.0.2 bindings of the same layer", "1.1.0.1",
       "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1), (2, 1);"
       "INSERT INTO settings_item (id, layer_id, uid, payload) VALUES (1, 1, 'a', '{\"bindings\": [{\"uid\": \"b\", "
       "\"column\": 5, \"dataset\": 7}, {\"uid\": \"c\", \"column\": 1, \"dataset\": 1}]}'), (2, 1, 'b', '{}'), "
       "(3, 2, 'c', '[]')",
       "1.1.0.2",
       "SELECT string_agg(settings_item_id || '>' || bind_settings_item_id || ':' || column_id || '/' || dataset_id, "
       "',') AS t FROM settings_binding",
       "1>2:5/7"},
      {"1.1.0.2 column not an integer", "1.1.0.1",
       "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);"
       "INSERT INTO settings_item (id, layer_id, uid, payload) VALUES (1, 1, 'a', '{\"bindings\": [{\"uid\": "
       "\"b\", \"column\": \"x\", \"dataset\": 7}]}'), (2, 1, 'b', '{}')",
       "1.1.0.2", nullptr, ""},
      {"1.1.2.1 user mirror seed", "1.1.0.2",
       "INSERT INTO widget (id, owner_id) VALUES (1, 5), (2, NULL); INSERT INTO project (id, owner_id) VALUES (1, 5);"
       "INSERT INTO users_rights VALUES ('project', 1, 7, 1)",
       "1.1.2.1",
       "SELECT string_agg(id::text, ',' ORDER BY id) || ':' || bool_and(update_date = to_timestamp(0)) AS t FROM "
       "app_users_read_only",
       "5,7:true"},
      {"1.3.0.1 component read rights", "1.1.3.3",
       "INSERT INTO component (id, is_default_component) VALUES (1, false), (2, true);"
       "INSERT INTO app_users_read_only (id) VALUES (5), (5), (6);"
       "INSERT INTO users_rights VALUES ('component', 1, 5, 3)",
       "1.3.0.1",
       "SELECT string_agg(entity_id || ':' || user_id || ':' || access_right, ',' ORDER BY user_id) AS t FROM "
       "users_rights WHERE entity_type = 'component'",
       "1:5:3,1:6:1"},
      {"1.4.0.1 filters on the layer", "1.3.0.2",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"is_hidden\": false}'), (2, 'filter', "
       "'{}'), (3, 'filter', '{\"is_hidden\": true}'), (4, 'table', '{}')",
       "1.4.0.1", "SELECT string_agg(coalesce(payload->>'is_layer', '-'), ',' ORDER BY id) AS t FROM settings_item",
       "true,true,-,-"},
      {"1.4.0.2 table names numbered across layers", "1.4.0.1",
       "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'L1'), "
       "(2, 1, 'L\"2');"
       "INSERT INTO settings_item (id, layer_id, type, create_date, payload) VALUES "
       "(1, 2, 'table', '2020-01-01', '{\"dataOption\": {\"method\": \"aggregate\"}}'),"
       "(2, 1, 'table', '2020-01-02', '{\"dataOption\": {\"method\": \"table\"}}'),"
       "(3, 1, 'table', '2020-01-03', '{\"dataOption\": {\"method\": \"aggregate\"}}'),"
       "(4, 1, 'table', '2019-12-31', '{\"name\": \"kept\", \"dataOption\": {\"method\": \"aggregate\"}}'),"
       "(5, NULL, 'table', '2020-01-04', '{\"dataOption\": {\"method\": \"table\"}}')",
       "1.4.0.2", "SELECT string_agg(payload->>'name', ',' ORDER BY id) AS t FROM settings_item",
       "L\"2/AggregateTable1,L1/FlatTable1,L1/AggregateTable2,kept,/FlatTable2"},
      {"1.4.0.5 entity index", "1.4.0.4",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"id\": 9}'), (2, 'table', "
       "'{\"dataOption\": {\"dataset_id\": 4}}'), (3, 'image', '{}')",
       "1.4.0.5",
       "SELECT string_agg(entity_type || entity_id || ':' || settings_item_id, ',' ORDER BY entity_type) AS t FROM "
       "entity_settings_item",
       "dataset4:2,filter9:1"},
      {"1.4.0.5 filter without id", "1.4.0.4",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{}')", "1.4.0.5", nullptr, ""},
      {"1.4.0.5 filter id not a number", "1.4.0.4",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"id\": \"x\"}')", "1.4.0.5", nullptr, ""},
      {"1.4.0.5 table without dataset_id", "1.4.0.4",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'table', '{\"dataOption\": {}}')", "1.4.0.5", nullptr,
       ""},
      {"1.5.0.2 filter copy precedence", "1.4.0.15",
       "INSERT INTO filter_read_only (id, name, key, default_value, dataset_id, filters, has_default_value) VALUES "
       "(3, 'mirror', 'k', '[1]', 8, convert_to('[]', 'UTF8'), true);"
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"id\": 3, \"name\": \"mine\", "
       "\"value\": 42, \"extra\": 1}'), (2, 'filter', '{\"id\": 4}')",
       "1.5.0.2",
       "SELECT string_agg(concat_ws(',', payload->>'name', payload->>'default_value', payload->>'key', "
       "payload->'dataset_select'->>'dataset_id', payload->'dataset_select'->>'filters', jsonb_exists(payload, "
       "'value')::text, "
       "payload->>'dont_override', payload->>'extra', payload->>'has_default_value'), ';' ORDER BY id) AS t FROM "
       "settings_item",
       "mine,42,k,8,[],false,false,1,true;false"},
      {"1.5.0.2 mirror default_value not JSON", "1.4.0.15",
       "INSERT INTO filter_read_only (id, default_value) VALUES (3, 'not json');"
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"id\": 3}')",
       "1.5.0.2", nullptr, ""},
      {"1.5.0.4 changes only the sort list", "1.5.0.3",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'table', '{\"keep\": {\"x\": 1}, \"dataOption\": "
       "{\"method\": \"table\", \"unknown\": \"u\", \"sort\": [{\"column_id\": 5, \"direction\": \"asc\", "
       "\"agg_fn\": \"\"}, {\"column_id\": 7, \"direction\": \"desc\", \"agg_fn\": \"\"}, {\"column_id\": 5, "
       "\"direction\": \"asc\", \"agg_fn\": \"\"}]}}'), (2, 'table', '{\"dataOption\": {\"sort\": []}}')",
       "1.5.0.4",
       "SELECT string_agg((payload = CASE id WHEN 1 THEN '{\"keep\": {\"x\": 1}, \"dataOption\": {\"method\": "
       "\"table\", \"unknown\": \"u\", \"sort\": [{\"column_id\": 5, \"direction\": \"asc\", \"agg_fn\": \"\"}, "
       "{\"column_id\": 7, \"direction\": \"desc\", \"agg_fn\": \"\"}]}}'::jsonb ELSE '{\"dataOption\": {\"sort\": "
       "[]}}'::jsonb END)::text, ',' ORDER BY id) AS t FROM settings_item",
       "true,true"},
      {"1.5.0.5 first storage prefix only", "1.5.0.4",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'image', '{\"link\": "
       "\"/proxy/manager/api/v1/static/a/proxy/manager/api/v1/static/\", \"other\": 1}'), (2, 'video', '{\"link\": "
       "\"x/proxy/manager/api/v1/static/v\", \"embed\": \"/proxy/manager/api/v1/static/\"}'), (3, 'table', "
       "'{\"link\": \"/proxy/manager/api/v1/static/\"}')",
       "1.5.0.5",
       "SELECT string_agg(concat_ws('|', payload->>'link', payload->>'embed', payload->>'other'), ',' ORDER BY id) AS "
       "t FROM settings_item",
       "/proxy/manager/api/v1/storage/a/proxy/manager/api/v1/static/|1,x/proxy/manager/api/v1/storage/v|/proxy/"
       "manager/api/v1/static/,/proxy/manager/api/v1/static/"},
      {"1.7.0.2 to 1.7.0.5 filter flags", "1.7.0.1",
       "INSERT INTO settings_item (id, type, payload) VALUES (1, 'filter', '{\"has_default_value\": false, "
       "\"default_value\": 1}'), (2, 'filter', '{\"has_default_value\": true, \"default_value\": \"null\"}'), "
       "(3, 'table', '{\"has_default_value\": true}'), (4, 'filter', '{\"custom_select\": []}'), (5, 'filter', "
       "'{\"has_default_value\": false, \"default_value\": null}')",
       "1.7.0.5",
       "SELECT string_agg(coalesce(payload->>'has_default_value', '-') || '/' || coalesce(jsonb_typeof(payload->"
       "'custom_select'), '-'), ',' ORDER BY id) AS t FROM settings_item",
       "true/-,false/-,false/-,-/null,false/-"},
  };
  // A database per case, since the migrations of one case would otherwise leave the next at a
  // version too new for its seed.
  for (const auto& c : cases) {
    ::tools::testing::PgDatabase pg;
    auto conn = pg.connect();
    auto ctx = ::tools::testing::test_ctx();
    // Runs up to a version with a fresh runner over the case's connection. The error is converted
    // to Status explicitly, because all returns of a lambda without a declared return type must
    // have the same type.
    auto run = [&](const char* version) {
      auto runner = new_runner(*conn, version);
      if (!runner) return ::tools::platform::Status(std::unexpected(runner.error()));
      return (*runner)->migrate(ctx);
    };
    ASSERT_TRUE(run(c.at)) << c.name;
    auto seeded = conn->exec_script(ctx, c.seed);
    ASSERT_TRUE(seeded) << c.name << ": " << (seeded ? "" : seeded.error().message());
    auto st = run(c.to);
    // A refused input must leave the version where it was: the failing migration is undone as a
    // whole and is not recorded as the current version. A failed version query reads as an empty
    // text and fails the comparison too.
    if (c.query == nullptr) {
      EXPECT_FALSE(st) << c.name;
      auto v = conn->query_row(ctx, "SELECT version AS t FROM version");
      EXPECT_EQ(v ? v->get<std::string>("t").value_or("") : "", c.at) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    auto r = conn->query_row(ctx, c.query);
    ASSERT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    // string_agg over no rows gives null. It is shown as '<null>', so a step that lost its rows is
    // told apart from one that left an empty text.
    EXPECT_EQ(r->get<std::string>("t").value_or("<null>"), c.want) << c.name;
  }
}

TEST(Migrations, SortProgressBar) {
  struct {
    std::size_t done, total;
    const char* want;
  } cases[] = {
      {0, 3, "[                              ] 0%\r"},
      {1, 3, "[##########                    ] 33%\r"},
      {2, 3, "[####################          ] 67%\r"},
      {1, 8, "[####                          ] 13%\r"},  // 12.5 rounds away from zero, 3.9 bars to 4
      {3, 3, "[##############################] 100%\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_progress_bar(c.done, c.total), c.want) << c.done << "/" << c.total;
}

TEST(Migrations, SortCleaningWritesItsCountsToTheApplicationLog) {
  ::tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  auto ctx = ::tools::testing::test_ctx();
  auto out = std::make_shared<::tools::logging::MemoryWriter>();
  Deps deps;
  deps.log = ::tools::logging::new_logger();
  deps.log->set_output(out);
  deps.log->set_level(::tools::logging::Level::Debug);
  auto run = [&](const char* version) {
    auto runner = new_runner(*conn, version, {}, deps);
    if (!runner) return ::tools::platform::Status(std::unexpected(runner.error()));
    return (*runner)->migrate(ctx);
  };
  ASSERT_TRUE(run("1.5.0.3"));
  // Forgets what the first run wrote, so that the lines read later come from the seed and the
  // second run.
  out->clear();
  // Four kinds of item: a table with three sort entries, one with an empty list, one without a
  // list, and an image that has a sort list but is no table.
  ASSERT_TRUE(conn->exec_script(
      ctx,
      "INSERT INTO settings_item (id, type, payload) VALUES (1, 'table', '{\"dataOption\": {\"sort\": ["
      "{\"column_id\": 5, \"direction\": \"asc\", \"agg_fn\": \"\"}, {\"column_id\": 7, \"direction\": "
      "\"desc\", \"agg_fn\": \"\"}, {\"column_id\": 5, \"direction\": \"asc\", \"agg_fn\": \"\"}]}}'), "
      "(2, 'table', '{\"dataOption\": {\"sort\": []}}'), (3, 'table', '{}'), (4, 'image', '{\"dataOption\": "
      "{\"sort\": [{\"column_id\": 1}]}}')"));
  ASSERT_TRUE(run("1.5.0.4"));
  std::vector<std::string> mine;
  // Keeps the lines that carry the migration's own prefix, so others written through the same
  // logger do not disturb the count.
  for (const auto& l : out->lines())
    if (l.find("migrationVersion_1_5_0_4") != std::string::npos) mine.push_back(l);
  // One line gives the number of table items and one the cleaning of item 1. The empty list of
  // item 2 is skipped, item 3 has no array to select, and item 4 is not a table, so none of these
  // adds a line.
  ASSERT_EQ(mine.size(), 2u) << out->text();
  EXPECT_NE(mine[0].find("migrationVersion_1_5_0_4 migration iterateTableDataOptions found 3 table elements"),
            std::string::npos)
      << mine[0];
  // The figure is the list's length before cleaning: three entries, though the first and the last
  // are equal and two remain afterwards.
  EXPECT_NE(mine[1].find("migrationVersion_1_5_0_4 migration Migrate cleaning 3 sorts..."), std::string::npos)
      << mine[1];
  for (const auto& l : mine) EXPECT_NE(l.find("debug"), std::string::npos) << l;
}

// Records the component operations it is given; an installation writes the package's key as the
// component service would.
struct RecordingComponents final : DefaultComponents {
  ::tools::platform::Status install(::migrations::Tx& tx, const std::string& path) override {
    calls.push_back("install " + path);
    // The key goes in first because component.default_component_ref refers to it. Both inserts use
    // the migration's transaction, so a rollback takes the recorded installation back, though not
    // the entry in calls.
    auto n = tx.exec("INSERT INTO default_components_ref VALUES (?, now())",
                     {services::component_service::GetComponentKeyFromZip(path)});
    if (!n) return std::unexpected(n.error());
    n = tx.exec("INSERT INTO component (default_component_ref, is_default_component) VALUES (?, true)",
                {services::component_service::GetComponentKeyFromZip(path)});
    return n ? ::tools::platform::Status{} : std::unexpected(n.error());
  }
  // Fails unless update_succeeds, after a statement that fails as a refused record's would; a package
  // named in refuse_version is refused for its version, one in unchanged has its stored version.
  ::tools::platform::Result<ComponentUpdate> update(::migrations::Tx& tx, const std::string& path, std::int64_t id,
                                                    bool from_major_zero) override {
    // Recorded before the outcome is decided, so refused and failed updates show up in calls as
    // well. The suffix ' from 0' marks a call that allows a stored major version 0 to change.
    calls.push_back("update " + path + " " + std::to_string(id) + (from_major_zero ? " from 0" : ""));
    // Refusal is tested first, then unchanged, and update_succeeds last, so a package named in
    // refuse_version or unchanged behaves that way whatever the flag says.
    if (path == refuse_version) {
      auto e = ::tools::server_errors::ValidationError(
          {{"component_config", ::tools::server_errors::ValidationErrorField{"", "version", "major"}}});
      e.Message = "invalid major version";
      return std::unexpected(e.error());
    }
    if (path == unchanged) return ComponentUpdate{.old_version = "1.0.0", .new_version = "1.0.0"};
    if (!update_succeeds) {
      // The null id breaks the table's key, and PostgreSQL then rejects further statements until a
      // rollback. A caller that wants to go on with the next package has to return to a savepoint,
      // which is what this failure puts to the test.
      EXPECT_FALSE(tx.exec("INSERT INTO component (id) VALUES (NULL)"));
      return std::unexpected(::tools::platform::Error("update refused"));
    }
    // The replaced path is built from the component's id, so component 1 reports 'old/1.zip'; the
    // file deletion test looks for that name.
    return ComponentUpdate{
        .old_version = "0.9.1", .new_version = "1.2.0", .replaced = {"old/" + std::to_string(id) + ".zip"}};
  }
  std::vector<std::string> calls;
  bool update_succeeds = false;
  std::string refuse_version, unchanged;
};

// The lines the component migrations print.
struct Printed {
  std::vector<std::string> lines;
  // The function holds a pointer to this object, so the object must outlive each runner it was
  // given to and must not be moved meanwhile.
  PrintFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  // Hands the lines over and leaves the list empty, so each pass is compared with its own lines
  // alone.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// Packages given to the component migrations: the installation's checksum follows the set of file names,
// a second pass installs only the new package, and the update runs on every pass for each installed key.
TEST_F(Schema, DefaultComponentPackages) {
  auto components = std::make_shared<RecordingComponents>();
  Printed printed;
  // Every pass builds a new runner on the same database and shares one recorder, as a restart of
  // the program with another set of packages would. Calls add up over the passes, hence the
  // clear() before each later one.
  auto run = [&](std::vector<std::string> packages) {
    auto runner = new_runner(*conn, "1.7.0.5", {},
                             Deps{.components = components, .packages = std::move(packages), .print = printed.fn()});
    if (!runner) return ::tools::platform::Status(std::unexpected(runner.error()));
    return (*runner)->migrate(::tools::testing::test_ctx());
  };
  ASSERT_TRUE(run({"pkg/b.zip", "pkg/a.zip"}));
  // The packages were given as b, a and are handled as a, b, so the order of the paths does not
  // matter. The numbers are the component ids the installation created, and the update follows in
  // the same pass.
  EXPECT_EQ(components->calls, (std::vector<std::string>{"install pkg/a.zip", "install pkg/b.zip", "update pkg/a.zip 1",
                                                         "update pkg/b.zip 2"}));
  // The checksum is the Base64 form of the sorted file names joined by '|', without their
  // directory. Moving the packages elsewhere leaves it as it is, while adding one changes it and
  // makes the installation run again.
  EXPECT_EQ(text("SELECT checksum AS t FROM migrations WHERE type = 'repeatable' AND version = '1.0.8.2'"),
            ::tools::encoding::Base64Encode("a.zip|b.zip"));
  // 1.1.0.1 installs them, the installation migration finds them installed; a failed update is printed
  // and the next package goes on.
  EXPECT_EQ(printed.take(), (std::vector<std::string>{
                                "Installing system components: a.zip, b.zip",
                                "Initial installation of default component a.zip complete",
                                "Initial installation of default component b.zip complete",
                                "Component map not found in current system",
                                "Installing system components: a.zip, b.zip",
                                "Initial installation of default component a.zip: component has already been installed",
                                "Initial installation of default component b.zip: component has already been installed",
                                "Update of default component a error: update refused",
                                "Update of default component b error: update refused",
                            }));
  components->calls.clear();
  components->update_succeeds = true;
  components->unchanged = "pkg/c.zip";
  ASSERT_TRUE(run({"pkg/a.zip", "pkg/b.zip", "pkg/c.zip"}));
  // c gets id 3 although two inserts failed in the first pass: they gave the id as an explicit
  // null, so the column's default, and with it the sequence, was not used.
  EXPECT_EQ(components->calls, (std::vector<std::string>{"install pkg/c.zip", "update pkg/a.zip 1",
                                                         "update pkg/b.zip 2", "update pkg/c.zip 3"}));
  // An update that changes nothing still prints its line, with the same version on both sides, as
  // for c. The packages a and b are found installed and go straight to the update.
  EXPECT_EQ(printed.take(), (std::vector<std::string>{
                                "Installing system components: a.zip, b.zip, c.zip",
                                "Initial installation of default component a.zip: component has already been installed",
                                "Initial installation of default component b.zip: component has already been installed",
                                "Initial installation of default component c.zip complete",
                                "Update of default component a complete: 0.9.1 -> 1.2.0 ",
                                "Update of default component b complete: 0.9.1 -> 1.2.0 ",
                                "Update of default component c complete: 1.0.0 -> 1.0.0 ",
                            }));
  EXPECT_EQ(count("SELECT count(*) AS n FROM migrations WHERE state = 'success'"), 48);

  // A key whose component is gone, and one whose package is gone: printed, and the others go on.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(),
                                "DELETE FROM component WHERE default_component_ref = 'a';"
                                "INSERT INTO default_components_ref VALUES ('gone', now());"
                                "INSERT INTO component (default_component_ref) VALUES ('gone')"));
  components->calls.clear();
  // The set of file names is the same as in the previous pass, so the installation does not run:
  // there is no 'Installing' line, and a, whose component was deleted, is not installed again. The
  // update runs regardless.
  ASSERT_TRUE(run({"pkg/a.zip", "pkg/b.zip", "pkg/c.zip"}));
  EXPECT_EQ(components->calls, (std::vector<std::string>{"update pkg/b.zip 2", "update pkg/c.zip 3"}));
  std::vector<std::string> lines = printed.take();
  std::sort(lines.begin(), lines.end());  // the rows in the database's order
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Update of default component a: related component not found",
                       "Update of default component b complete: 0.9.1 -> 1.2.0 ",
                       "Update of default component c complete: 1.0.0 -> 1.0.0 ",
                       "Update of default component gone: related zip file \"gone.zip\" not found in repository",
                   }));
}

// 1.1.0.1 over components installed before it: a stored major version 0 may change, a refused version and
// an unchanged one are printed as its own update routine's, and the map widgets' moves are printed.
TEST_F(Schema, ComponentMigrationPrintsItsSteps) {
  ASSERT_TRUE(migrate_to("1.0.14.2"));
  ASSERT_TRUE(conn->exec_script(
      ::tools::testing::test_ctx(),
      "INSERT INTO default_components_ref VALUES ('map', now()), ('bars', now()), ('pie', now()), ('geodata-leaflet', "
      "now());"
      "INSERT INTO component (id, default_component_ref) VALUES (1, 'map'), (2, 'bars'), (3, 'pie'), (4, "
      "'geodata-leaflet');"
      "INSERT INTO widget (id, name, component_id) VALUES (1, 'Regions', 4), (2, 'Cities', 4)"));
  auto components = std::make_shared<RecordingComponents>();
  components->update_succeeds = true;
  components->refuse_version = "pkg/bars.zip";
  components->unchanged = "pkg/pie.zip";
  Printed printed;
  auto runner = new_runner(
      *conn, "1.1.0.1", {},
      Deps{
          .components = components, .packages = {"pkg/bars.zip", "pkg/map.zip", "pkg/pie.zip"}, .print = printed.fn()});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->migrate(::tools::testing::test_ctx()));
  // 1.1.0.1's updates allow a major version 0 to change; the update migration's after it do not.
  std::vector<std::string> calls = components->calls;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"update pkg/bars.zip 2", "update pkg/bars.zip 2 from 0",
                                             "update pkg/map.zip 1", "update pkg/map.zip 1 from 0",
                                             "update pkg/pie.zip 3", "update pkg/pie.zip 3 from 0"}));
  std::vector<std::string> lines = printed.take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Installing system components: bars.zip, map.zip, pie.zip");
  // Gives the position of a line, or the number of lines when it is missing. That is why the
  // second check below compares with size(): it proves that the Cities line exists, and with the
  // first check the Regions line as well.
  auto at = [&](const char* line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("Updating widget Regions complete"), at("Updating widget Cities complete"));
  EXPECT_LT(at("Updating widget Cities complete"), static_cast<std::ptrdiff_t>(lines.size()));
  // The remaining lines are looked up without regard to order or repetition, since both update
  // passes print. Inside this test the name hides the function all().
  const std::set<std::string> all(lines.begin(), lines.end());
  for (const char* want : {
           "Initial installation of default component map.zip: component has already been installed",
           "Update of default component geodata-leaflet: related zip file \"geodata-leaflet.zip\" not found in "
           "repository",
           "components-use-case/UpdateDefaultComponent error: invalid major version",
           "Update of default component bars error: [validation error] - Validation request error: invalid major "
           "version",
           "components-use-case/UpdateDefaultComponent pie version not changed, skipping update",
           "Update of default component pie complete",
           "Update of default component map complete",
       }) {
    EXPECT_TRUE(all.contains(want)) << want << "\n" << ::testing::PrintToString(lines);
  }
  // Both widgets must now belong to the map component and be marked as changed; a count below 2
  // means that one was left behind.
  EXPECT_EQ(count("SELECT count(*) AS n FROM widget WHERE component_id = 1 AND component_changed"), 2);
}

// Without a map component and without geodata widgets 1.1.0.1 succeeds, saying so.
TEST_F(Schema, ComponentMigrationWithoutMap) {
  Printed printed;
  // No component service is given, which is fine here: with no packages there is nothing to
  // install or update, so it is not called.
  auto runner = new_runner(*conn, "1.1.0.1", {}, Deps{.print = printed.fn()});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->migrate(::tools::testing::test_ctx()));
  // With an empty package list the first line ends right after its colon. The missing map is
  // reported and does not stop the migration because no widget needs moving; the data step case
  // with such a widget expects a failure.
  EXPECT_EQ(printed.take(),
            (std::vector<std::string>{"Installing system components: ", "Component map not found in current system"}));
}

// The stand-in for the component service fails every call: with packages, 1.1.0.1 stops and nothing of it
// stays.
TEST_F(Schema, ComponentStandInStopsMigrationWithPackages) {
  auto runner = new_runner(*conn, "1.1.0.1", {}, Deps{.packages = {"pkg/map.zip"}});
  ASSERT_TRUE(runner);
  EXPECT_FALSE((*runner)->migrate(::tools::testing::test_ctx()));
  EXPECT_EQ(text("SELECT version AS t FROM version"), "1.0.14.2");
  EXPECT_EQ(text("SELECT state AS t FROM migrations WHERE version = '1.1.0.1'"), "failure");
}

// 1.1.0.1 replaces a component's files: the former ones are deleted only after its transaction
// committed, and not at all when a later step of it failed and the row still names them.
TEST(ComponentFiles, DeletedOnlyAfterCommit) {
  for (const bool map_installed : {true, false}) {
    ::tools::testing::PgDatabase pg;
    auto conn = pg.connect();
    auto ctx = ::tools::testing::test_ctx();
    auto components = std::make_shared<RecordingComponents>();
    components->update_succeeds = true;
    std::vector<std::string> deleted;
    Deps deps{.components = components,
              .packages = {"pkg/geodata-leaflet.zip"},
              .cleanup = std::make_shared<StorageCleanup>(
                  [&](const ::tools::platform::Ctx&, const std::string& path) -> ::tools::platform::Status {
                    // The row that named the file is committed by now: another connection sees the change.
                    auto other = pg.connect();
                    // A second connection sees committed rows alone, so the state it reads tells
                    // whether the migration was complete when the file was deleted. A '?' in the
                    // record means that the query itself failed.
                    auto r = other->query_row(ctx, "SELECT state FROM migrations WHERE version = '1.1.0.1'");
                    deleted.push_back(path + " " + (r ? r->get<std::string>("state").value_or("") : "?"));
                    return {};
                  })};
    // Goes through migrate() with the shared deps and not through the runner directly, because it
    // is migrate() that settles the cleanup.
    auto to = [&](const char* version) {
      auto runner = new_runner(*conn, version, {}, deps);
      if (!runner) return ::tools::platform::Status(std::unexpected(runner.error()));
      return migrate(ctx, **runner, *conn, deps);
    };
    {
      // Uses the default Deps, so that bringing the database to the starting version neither calls
      // the recorder nor stages a file.
      auto runner = new_runner(*conn, "1.0.14.2");
      ASSERT_TRUE(runner && (*runner)->migrate(ctx));
    }
    ASSERT_TRUE(conn->exec_script(
        ctx, std::string("INSERT INTO default_components_ref VALUES ('geodata-leaflet', now());") +
                 (map_installed ? "INSERT INTO default_components_ref VALUES ('map', now());" : "") +
                 "INSERT INTO component (id, default_component_ref) VALUES (1, 'geodata-leaflet');" +
                 (map_installed ? "INSERT INTO component (id, default_component_ref) VALUES (2, 'map');" : "") +
                 "INSERT INTO widget (id, component_id) VALUES (1, 1)"));
    auto st = to("1.1.0.1");
    EXPECT_EQ(static_cast<bool>(st), map_installed);
    // With the map component the pass goes on to the repeatable update, which replaces the files again.
    const std::vector<std::string> one{"update pkg/geodata-leaflet.zip 1 from 0"};
    const std::vector<std::string> two{one[0], "update pkg/geodata-leaflet.zip 1"};
    EXPECT_EQ(components->calls, map_installed ? two : one);
    const std::vector<std::string> none;
    // Two equal entries: each of the two updates replaced a file of component 1, and both
    // deletions saw the state 'success'. In the failing round the list must be empty, as the
    // rolled back row names the old file again.
    const std::vector<std::string> after_commit(2, "old/1.zip success");
    EXPECT_EQ(deleted, map_installed ? after_commit : none);
  }
}

}  // namespace
}  // namespace dashboard::internal::migrations
