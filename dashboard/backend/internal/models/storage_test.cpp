// Records through the real schema: what is written comes back as it was sent.
#include <gtest/gtest.h>

#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/models/columns.hpp"

namespace dashboard::internal::models {
namespace {

// Each payload is inserted through the column mapping, read back by id, and compared twice: as the
// database's own text and as the record's JSON after scanning.
TEST(Storage, SettingsItemAndCustomSelectRoundTrip) {
  ::tools::testing::PgDatabase pg;
  // Declared after the database, so the connection is destroyed before it.
  auto conn = pg.connect();
  auto ctx = ::tools::testing::test_ctx();
  auto runner = migrations::new_runner(*conn, "1.7.0.5");
  ASSERT_TRUE(runner && (*runner)->migrate(ctx));
  // The project goes in first because the layer names it, and the items below use layer_id 1.
  ASSERT_TRUE(
      conn->exec_script(ctx, "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1)"));

  struct {
    const char* name;
    PayloadType payload;
    // For the object case this differs from what was sent: keys b, a come back as a, b, so the
    // text cannot simply be compared with the input.
    const char* stored;  // payload::text in the database
  } cases[] = {
      {"number", PayloadType("5"), "5"},
      {"object", PayloadType(R"({"b": [1, "ж"], "a": null})"), R"({"a": null, "b": [1, "ж"]})"},
      {"absent", PayloadType(), "null"},
  };
  for (const auto& c : cases) {
    SettingsItem item;
    item.type = "text";
    item.layer_id = 1;
    item.create_date = *UTCTime::parse_rfc3339("2023-03-27T09:10:54.5+03:00");
    item.payload = c.payload;
    auto id = db_connector::insert_row(ctx, *conn, "settings_item", item);
    ASSERT_TRUE(id) << c.name << ": " << (id ? "" : id.error().message());
    // The extra column `stored` stays in the row handed to scan_row, so the scan has to cope with
    // a column that SettingsItem does not have.
    auto row = conn->query_row(ctx, "SELECT *, payload::text AS stored FROM settings_item WHERE id = ?", {*id});
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->get<std::string>("stored").value_or(""), c.stored) << c.name;
    auto back = db_connector::scan_row<SettingsItem>(*row);
    ASSERT_TRUE(back) << c.name << ": " << (back ? "" : back.error().message());
    nlohmann::ordered_json j = *back;
    EXPECT_EQ(j["layerID"], 1) << c.name;
    EXPECT_EQ(j["create_date"], "2023-03-27T06:10:54.5Z") << c.name;
    // Objects in ordered_json compare with their key order, so the expected side is parsed from
    // the stored text, where a precedes b, and not from the payload sent.
    EXPECT_EQ(j["payload"], nlohmann::ordered_json::parse(c.stored)) << c.name;
  }

  // custom_select is a text column: [] reads as an empty list, null as none.
  ASSERT_TRUE(conn->exec_script(ctx, "INSERT INTO filter_read_only (id, custom_select) VALUES (1, '[]'), (2, 'null')"));
  // The ordering makes rows[0] the '[]' row and rows[1] the 'null' row, which the checks below
  // rely on.
  auto rs = conn->query(ctx, "SELECT custom_select FROM filter_read_only ORDER BY id");
  ASSERT_TRUE(rs && rs->rows.size() == 2);
  FilterCustomSelect empty, none;
  ASSERT_TRUE(empty.from_db(*rs->rows[0].find("custom_select")));
  ASSERT_TRUE(none.from_db(*rs->rows[1].find("custom_select")));
  EXPECT_TRUE(empty.items && empty.items->empty());
  EXPECT_FALSE(none.items.has_value());
}

}  // namespace
}  // namespace dashboard::internal::models
