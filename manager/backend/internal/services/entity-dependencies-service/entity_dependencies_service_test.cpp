/*
 * Runs the dependency look-ups end to end: a migrated PostgreSQL database is seeded, the service
 * is bound to real repositories, and the handler is asked over HTTP. Every test builds its own
 * fixture, so one may damage the schema without disturbing another. Replies are reduced to a map
 * from reported type to a short text, which makes comparisons independent of row and entry order.
 */
#include "manager/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/entities/handler.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/datasource-repo/group_lookup.hpp"

namespace manager::internal::services::entity_dependencies_service {
namespace {

namespace mm = manager::internal::migrations;
namespace rdb = ::db_connector::tx;

// A migrated schema with a data source (1) read by two datasets, a role (5) held by one user and a
// group (3) with one member and rights on two datasets and the data source.
struct Schema {
  // The order matters: the schema must exist before the seed script, the listeners are bound
  // before the server starts, and the route is registered on the engine before the server is built
  // on it.
  Schema() {
    auto conn = pg.connect();
    auto migrated = mm::migrate_fresh(*conn, [](const std::string&) {});
    EXPECT_TRUE(migrated) << migrated.error().what();
    // The ids keep the paths apart: datasets 10 and 11 read source 1 but carry no group right,
    // while 12 and 13 have no source and are reached through group 3 alone. Likewise ann has only
    // the role and bob only the group, so a look-up that takes the wrong path returns a visibly
    // wrong row.
    auto st = conn->exec_script(::tools::testing::test_ctx(), R"(
INSERT INTO role (id, name) VALUES (5, 'r5');
INSERT INTO app_users (id, username, role_id) VALUES (21, 'ann', 5), (22, 'bob', NULL);
INSERT INTO "group" (id, name) VALUES (3, 'g3');
INSERT INTO group_users (group_id, users_id) VALUES (3, 22);
INSERT INTO plugin_ref (name, version, status) VALUES ('p', '1', false);
INSERT INTO datasource (id, name, plugin_name) VALUES (1, 'src', 'p');
INSERT INTO dataset (id, name, dataset_type, datasource_id, state) VALUES
  (10, 'loc', 'local', 1, 1), (11, 'join', 'joined', 1, 1), (12, 'gl', 'local', NULL, 1), (13, 'gj', 'joined', NULL, 1);
INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) VALUES
  ('dataset', 12, 3, 1), ('dataset', 13, 3, 1), ('datasource', 1, 3, 1);
)");
    EXPECT_TRUE(st) << st.error().what();
    pool = pg.pool();
    extractor = rdb::NewDBExtractor(pool);
    service = NewService([](const std::string&) {});
    // The data-source look-up is adapted here because the repository function answers id and name
    // pairs, while the service expects EntityInfo records; an error passes through unchanged.
    service->BindListeners(
        repository::dataset_repo::NewDatasetRepo(extractor), repository::users_repo::NewUsersRepo(extractor),
        [ex = extractor](const ::tools::platform::Ctx& c,
                         std::uint64_t id) -> ::tools::platform::Result<std::vector<::tools::entities::EntityInfo>> {
          auto r = repository::datasource_repo::GetByGroupId(::tools::testing::test_ctx(), ex->ExtractDB(c), id);
          if (!r) return std::unexpected(r.error());
          std::vector<::tools::entities::EntityInfo> out;
          for (auto& [i, n] : *r) out.push_back({i, n});
          return out;
        });
    rest = ::tools::rest_service::NewRestService();
    handler = std::make_shared<::tools::entities::Handler>(rest, service);
    engine.GET("/api/v1/entity/:entity_type/:id/dependencies",
               [h = handler](::tools::http::Context& c) { h->GetDependencies(c); });
    server = std::make_unique<::tools::http::testing::TestServer>(engine);
  }
  ::tools::http_client::Response get(const std::string& path) {
    // A failed request is recorded as a test failure and answered with a default response, so
    // callers never dereference an error.
    auto r = client.get(::tools::platform::Ctx(), server->url(path));
    EXPECT_TRUE(r);
    return r ? *r : ::tools::http_client::Response{};
  }
  // entity_type -> sorted "id:name" list, or the error text
  static std::map<std::string, std::string> by_type(const nlohmann::json& arr) {
    // A type without rows maps to an empty text, and an entry with an error shows the error in
    // place of rows. If a type came twice, the last entry would win. A JSON null yields an empty
    // map.
    std::map<std::string, std::string> out;
    for (const auto& e : arr) {
      if (e.contains("error")) {
        out[e["entity_type"]] = "error: " + e["error"].get<std::string>();
        continue;
      }
      std::vector<std::string> rows;
      for (const auto& r : e.value("rows", nlohmann::json::array()))
        rows.push_back(std::to_string(r["id"].get<std::uint64_t>()) + ":" + r["name"].get<std::string>());
      // Sorting is by text, not by number: "10:x" would come before "9:y".
      std::sort(rows.begin(), rows.end());
      std::string s;
      for (auto& x : rows) s += (s.empty() ? "" : ",") + x;
      out[e["entity_type"]] = s;
    }
    return out;
  }

  ::tools::testing::PgDatabase pg;
  // Members are destroyed in reverse order, so the server stops before the engine it serves, and
  // the pool member goes before the database it connects to. Keep the database declared first.
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<rdb::Extractor> extractor;
  std::shared_ptr<Service> service;
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::shared_ptr<::tools::entities::Handler> handler;
  ::tools::http::Engine engine;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

TEST(EntityDependencies, LookUpsOnRealRows) {
  Schema s;
  using M = std::map<std::string, std::string>;
  auto ds = s.get("/api/v1/entity/datasource/1/dependencies");
  EXPECT_EQ(ds.status, 200);
  EXPECT_EQ(Schema::by_type(nlohmann::json::parse(ds.body)),
            (M{{"dataset-local", "10:loc"}, {"dataset-join", "11:join"}}));
  auto role = s.get("/api/v1/entity/roles/5/dependencies");
  EXPECT_EQ(Schema::by_type(nlohmann::json::parse(role.body)), (M{{"users", "21:ann"}}));
  auto group = s.get("/api/v1/entity/group/3/dependencies");
  EXPECT_EQ(Schema::by_type(nlohmann::json::parse(group.body)),
            (M{{"users", "22:bob"}, {"dataset-local", "12:gl"}, {"dataset-join", "13:gj"}, {"datasource", "1:src"}}));
  // nothing found: the result is there without rows
  auto empty = s.get("/api/v1/entity/roles/99/dependencies");
  // The whole body is compared because the "rows" key itself must be missing; by_type would show
  // an empty list and an absent one alike.
  EXPECT_EQ(empty.body, R"([{"entity_type":"users"}])");

  // "dataset" is only ever a reported type, never a queried one, so no listener answers and the
  // body is a JSON null with status 200.
  auto unknown = s.get("/api/v1/entity/dataset/1/dependencies");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "null");

  for (const char* bad : {"/api/v1/entity/datasource/0/dependencies", "/api/v1/entity/datasource/x/dependencies"}) {
    auto r = s.get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    auto j = nlohmann::json::parse(r.body);
    // Only the zero id has its body checked: it is reported as a missing required field. For "x"
    // the status alone is asserted.
    if (std::string(bad).find("/0/") != std::string::npos) {
      EXPECT_EQ(j["code"], "validation error") << r.body;
      EXPECT_EQ(j["errors"]["id"]["key"], "required") << r.body;
      EXPECT_EQ(j["errors"]["id"]["condition"], "") << r.body;
    }
  }
}

TEST(EntityDependencies, AFailingLookUpCarriesItsErrorTheOthersComplete) {
  Schema s;
  auto conn = s.pg.connect();
  // Renaming the table after the fixture is built lets binding succeed and makes only the query
  // for the group's members fail.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(), "ALTER TABLE group_users RENAME TO group_users_gone"));
  auto group = s.get("/api/v1/entity/group/3/dependencies");
  EXPECT_EQ(group.status, 200);
  auto m = Schema::by_type(nlohmann::json::parse(group.body));
  // All four reported types must be present, the failed one included: one broken look-up neither
  // drops its entry nor turns the reply into an error status.
  ASSERT_EQ(m.size(), 4u);
  // Only the start of the text is compared, as the rest comes from the failing query.
  EXPECT_EQ(m["users"].rfind("error: users_repo userRepo GetByGroupId Scan failed: ", 0), 0u) << m["users"];
  EXPECT_EQ(m["datasource"], "1:src");
  EXPECT_EQ(m["dataset-local"], "12:gl");
}

}  // namespace
}  // namespace manager::internal::services::entity_dependencies_service
