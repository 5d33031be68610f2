// The dashboard's migrations on a fresh database: up, down to every version and up again, with the
// schema's names and defaults as they stand.
#include "dashboard/backend/internal/migrations/migrations.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace dashboard::internal::migrations {
namespace {

struct Schema : ::testing::Test {
  std::int64_t count(const std::string& sql) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql);
    return r ? *r->get<std::int64_t>("n") : -1;
  }
  std::string text(const std::string& sql) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql);
    return r ? r->get<std::string>("t").value_or("") : "";
  }
  ::tools::platform::Status migrate_to(const std::string& version, bool down = false) {
    auto runner = new_runner(*conn, version);
    if (!runner) return std::unexpected(runner.error());
    auto ctx = ::tools::testing::test_ctx();
    return down ? (*runner)->downgrade(ctx) : (*runner)->migrate(ctx);
  }
  ::tools::testing::PgDatabase pg;
  std::unique_ptr<::tools::db::Conn> conn = pg.connect();
};

TEST_F(Schema, UpDownToEveryVersionAndUpAgain) {
  ASSERT_TRUE(migrate_to("1.7.0.5"));
  EXPECT_EQ(text("SELECT version AS t FROM version"), "1.0.14.2");
  EXPECT_EQ(count("SELECT count(*) AS n FROM migrations WHERE state = 'success'"),
            static_cast<std::int64_t>(all().size()));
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
  for (const auto& c : checks) EXPECT_EQ(count(c.sql), c.want) << c.sql;

  // Rights levels move with 1.0.4.2 both ways.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(),
                                "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) "
                                "VALUES ('project', 1, 1, 3)"));
  const char* versions[] = {"1.0.14.1", "1.0.12.1", "1.0.8.5", "1.0.8.4", "1.0.8.3", "1.0.8.1",
                            "1.0.7.3",  "1.0.7.2",  "1.0.7.1", "1.0.7.0", "1.0.5.2", "1.0.5.1",
                            "1.0.4.2",  "1.0.4.1",  "1.0.3.2", "1.0.3.1", "1.0.0.0"};
  for (const char* v : versions) {
    ASSERT_TRUE(migrate_to(v, true)) << v;
    EXPECT_EQ(text("SELECT version AS t FROM version"), v);
  }
  EXPECT_EQ(count("SELECT access_right AS n FROM users_rights"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.tables WHERE table_name IN ('theme', 'svg')"), 0);
  ASSERT_TRUE(migrate_to("1.7.0.5"));
  EXPECT_EQ(text("SELECT version AS t FROM version"), "1.0.14.2");
  EXPECT_EQ(count("SELECT access_right AS n FROM users_rights"), 3);
}

// Payloads seeded as bytes before 1.0.14.2: valid JSON is kept, bytes that are not UTF-8 become {}, a
// null payload stays null; the downgrade gives the text back as bytes.
TEST_F(Schema, PayloadToJsonb) {
  ASSERT_TRUE(migrate_to("1.0.14.1"));
  auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(conn->exec_script(ctx,
                                "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1);"
                                "INSERT INTO settings_item (id, layer_id, payload) VALUES "
                                "(1, 1, convert_to('{\"a\": [1, \"ж\"]}', 'UTF8')), (2, 1, '\\xff00'::bytea), "
                                "(3, 1, NULL)"));
  ASSERT_TRUE(migrate_to("1.0.14.2"));
  EXPECT_EQ(text("SELECT payload::text AS t FROM settings_item WHERE id = 1"), R"({"a": [1, "ж"]})");
  EXPECT_EQ(text("SELECT payload::text AS t FROM settings_item WHERE id = 2"), "{}");
  EXPECT_EQ(count("SELECT count(*) AS n FROM settings_item WHERE id = 3 AND payload IS NULL"), 1);
  ASSERT_TRUE(migrate_to("1.0.14.1", true));
  EXPECT_EQ(text("SELECT convert_from(payload, 'UTF8') AS t FROM settings_item WHERE id = 1"), R"({"a": [1, "ж"]})");
}

}  // namespace
}  // namespace dashboard::internal::migrations
