// GET /api/v1/entity/:entity_type/:id/dependencies on a migrated dashboard schema with real rows: the
// look-ups, their answer forms and who may ask.
#include "dashboard/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"

namespace dashboard::api::http::client_api::entity_dependencies {
namespace {

namespace gw = ::tools::remote::gateway_client::testing;
namespace svc = ::dashboard::internal::services;
namespace rdb = ::dashboard::internal::repository::db;
using ::app_types::type_module::UserAccessInfo;

constexpr std::uint64_t kOwner = 7, kStranger = 8, kViewer = 9;

// Project 1 (owner 7; user 9 reads it through an own row) with layers Main and Second: a flat and a pivot
// table, an older HTML editor on Main and a newer one on Second, widget 5 placed on all three layers.
// Project 2 (theme 3, SVG 4) belongs to user 8. Widget 6 uses component 2.
struct Fixture {
  Fixture() {
    db.exec(R"sql(
      INSERT INTO component (id, name) VALUES (2, 'c');
      INSERT INTO widget (id, name, component_id) VALUES (5, 'w5', NULL), (6, 'w6', 2);
      INSERT INTO theme (id, name) VALUES (3, 't');
      INSERT INTO svg (id, name, svg_path) VALUES (4, 'img', 'p');
      INSERT INTO project (id, name, theme_id) VALUES (1, 'P', NULL), (2, 'Q', 3);
      INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'Main'), (2, 1, 'Second'), (3, 1, 'Third'),
                                                      (4, 2, 'Only');
      INSERT INTO settings_item (id, layer_id, type, widget_id, svg_id, payload, create_date) VALUES
        (1, 1, 'widget', 5, NULL, '{}', now()),
        (2, 2, 'widget', 5, NULL, '{}', now()),
        (3, 3, 'widget', 5, NULL, '{}', now()),
        (4, 2, 'text', NULL, NULL, '{"editorType": "1"}', now()),
        (5, 1, 'text', NULL, NULL, '{"editorType": "1"}', now() - interval '1 hour'),
        (6, 1, 'table', NULL, NULL, '{"name": "flat", "dataOption": {"method": "table"}}', now()),
        (7, 1, 'table', NULL, NULL, '{"name": "pivot", "dataOption": {"method": "aggregate"}}', now()),
        (8, 4, 'svg', NULL, 4, '{}', now());
    )sql");
    auto rights_repo = svc::access_rights_service::NewAccessRightsRepo(db.ext);
    EXPECT_TRUE(rights_repo->CreateOwner(db.uc, "project", 1, kOwner));
    EXPECT_TRUE(rights_repo->CreateUsers(db.uc, "project", 1, {{.UserId = kViewer, .AccessRight = 1}}));
    EXPECT_TRUE(rights_repo->CreateOwner(db.uc, "project", 2, kStranger));
    EXPECT_TRUE(rights_repo->CreateOwner(db.uc, "widget", 5, kOwner));
    EXPECT_TRUE(rights_repo->CreateOwner(db.uc, "widget", 6, kOwner));
    EXPECT_TRUE(rights_repo->CreateOwner(db.uc, "component", 2, kOwner));
    // the rights look-ups never call the manager: its address leads nowhere
    gateway.set("manager", "http://127.0.0.1:1");
    auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    auto rights = svc::access_rights_service::NewAccessRightsService(rights_repo, manager, log.logger);
    repos = rdb::NewRepositories(db.ext, log.logger);
    service = svc::entity_dependencies_service::NewService([this](const std::string& w) { warnings.push_back(w); });
    service->BindListeners(repos.projects, repos.widgets);
    handler = NewHandler(::tools::rest_service::NewRestService(), service, rights,
                         svc::role_model_service::NewRoleModelService());
    // Stands in for the authentication step: the caller's snapshot from the test's header.
    engine.GET("/api/v1/entity/:entity_type/:id/dependencies", [this](::tools::http::Context& c) {
      UserAccessInfo who;
      EXPECT_TRUE(who.unmarshal_json(c.header("X-Who")));
      c.set("userAccessInfo", who);
      handler->GetDependencies(c);
    });
    server = std::make_unique<::tools::http::testing::TestServer>(engine);
  }

  ::tools::http_client::Response get(const std::string& path, const UserAccessInfo& who) {
    ::tools::http_client::Headers h;
    h.add("X-Who", who.marshal_json());
    auto a = client.get(::tools::testing::test_ctx(), server->url(path), h);
    EXPECT_TRUE(a) << (a ? "" : a.error().what());
    return a ? *a : ::tools::http_client::Response{};
  }

  // entity_type -> "id:name,..." in id order, or "error: <text>"; "<no rows>" for an item without the key.
  static std::map<std::string, std::string> by_type(const std::string& body) {
    std::map<std::string, std::string> out;
    for (const auto& e : nlohmann::json::parse(body)) {
      const std::string type = e["entity_type"];
      if (e.contains("error")) {
        out[type] = "error: " + e["error"].get<std::string>();
        continue;
      }
      if (!e.contains("rows")) {
        out[type] = "<no rows>";
        continue;
      }
      std::map<std::uint64_t, std::string> rows;
      for (const auto& r : e["rows"]) rows[r["id"].get<std::uint64_t>()] = r["name"].get<std::string>();
      std::string s;
      for (const auto& [id, name] : rows) s += (s.empty() ? "" : ",") + std::to_string(id) + ":" + name;
      out[type] = s;
    }
    return out;
  }

  static UserAccessInfo user(std::uint64_t id, std::vector<std::int64_t> codes = {}) {
    return UserAccessInfo{
        .has_access_codes = codes, .user_id = id, .groups_id = std::vector<std::uint64_t>{}, .is_super_user = false};
  }
  static UserAccessInfo super_user() {
    return UserAccessInfo{
        .has_access_codes = std::nullopt, .user_id = 1, .groups_id = std::nullopt, .is_super_user = true};
  }

  rdb::testing::RepoDb db;
  gw::FakeGateway gateway;
  gw::MemoryLog log;
  rdb::Repositories repos;
  std::vector<std::string> warnings;
  std::shared_ptr<svc::entity_dependencies_service::Service> service;
  std::unique_ptr<Handler> handler;
  ::tools::http::Engine engine;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

using M = std::map<std::string, std::string>;

TEST(DashboardEntityDependencies, LookUpsOnRealRows) {
  Fixture f;
  const auto owner = Fixture::user(kOwner);
  // the three project items, in whatever order they finish
  auto project = f.get("/api/v1/entity/dashboard-project/1/dependencies", owner);
  ASSERT_EQ(project.status, 200) << project.body;
  EXPECT_EQ(Fixture::by_type(project.body), (M{{"flat-table", "6:flat"},
                                               {"pivot-table", "7:pivot"},
                                               {"html-editor", "4:Second/HTMLEditor2,5:Main/HTMLEditor1"}}));
  // a project without tables or editors: each item is there, without a "rows" key
  auto bare = f.get("/api/v1/entity/dashboard-project/2/dependencies", Fixture::user(kStranger));
  EXPECT_EQ(Fixture::by_type(bare.body),
            (M{{"flat-table", "<no rows>"}, {"pivot-table", "<no rows>"}, {"html-editor", "<no rows>"}}));
  EXPECT_EQ(bare.body.find("\"rows\""), std::string::npos) << bare.body;
  // a widget on three layers of one project names that project once
  EXPECT_EQ(Fixture::by_type(f.get("/api/v1/entity/widget/5/dependencies", owner).body),
            (M{{"dashboard-project", "1:P"}}));
  EXPECT_EQ(Fixture::by_type(f.get("/api/v1/entity/component/2/dependencies", owner).body), (M{{"widget", "6:w6"}}));
  EXPECT_EQ(Fixture::by_type(f.get("/api/v1/entity/theme/3/dependencies", Fixture::user(kOwner, {32})).body),
            (M{{"dashboard-project", "2:Q"}}));
  EXPECT_EQ(Fixture::by_type(f.get("/api/v1/entity/svg/4/dependencies", Fixture::user(kOwner, {64})).body),
            (M{{"dashboard-project", "2:Q"}}));
  // a type without look-ups
  auto dataset = f.get("/api/v1/entity/dataset/1/dependencies", owner);
  EXPECT_EQ(dataset.status, 200);
  EXPECT_EQ(dataset.body, "null");
  auto zero = f.get("/api/v1/entity/widget/0/dependencies", owner);
  EXPECT_EQ(zero.status, 400) << zero.body;
  EXPECT_EQ(nlohmann::json::parse(zero.body)["errors"]["id"]["key"], "required") << zero.body;
}

// Only a caller who may read the asked entity learns what depends on it.
TEST(DashboardEntityDependencies, CallersWhoMayNotReadTheEntityGet403) {
  Fixture f;
  struct Case {
    const char* path;
    UserAccessInfo who;
    int want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/api/v1/entity/dashboard-project/1/dependencies", Fixture::user(kStranger), 403},
      {"/api/v1/entity/dashboard-project/1/dependencies", Fixture::user(kViewer), 200},   // own row of level 1
      {"/api/v1/entity/dashboard-project/1/dependencies", Fixture::super_user(), 200},
      {"/api/v1/entity/dashboard-project/99/dependencies", Fixture::user(kOwner), 403},  // no such project
      {"/api/v1/entity/widget/5/dependencies", Fixture::user(kStranger), 403},
      {"/api/v1/entity/widget/5/dependencies", Fixture::super_user(), 200},
      {"/api/v1/entity/component/2/dependencies", Fixture::user(kStranger, {16}), 403},
      {"/api/v1/entity/theme/3/dependencies", Fixture::user(kOwner, {64}), 403},           // SVG code, not themes
      {"/api/v1/entity/theme/3/dependencies", Fixture::super_user(), 200},
      {"/api/v1/entity/svg/4/dependencies", Fixture::user(kOwner, {32}), 403},
      {"/api/v1/entity/svg/4/dependencies", Fixture::user(kOwner, {64 | 1}), 200},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = f.get(c.path, c.who);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.who.marshal_json() << ": " << r.body;
    if (c.want == 403) {
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["message"], "") << r.body;
      EXPECT_EQ(r.body.find("\"P\""), std::string::npos) << r.body;
    }
  }
}

TEST(DashboardEntityDependencies, AFailingLookUpCarriesItsErrorBesideTheOthers) {
  Fixture f;
  f.db.exec("UPDATE settings_item SET payload = '{\"editorType\": \"1\", \"name\": \"x\"}' WHERE id = 6");
  // the HTML editors' look-up reads the layers' names: take the column away from that statement only
  f.db.exec("ALTER TABLE layer RENAME COLUMN name TO name_gone");
  auto r = f.get("/api/v1/entity/dashboard-project/1/dependencies", Fixture::user(kOwner));
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = Fixture::by_type(r.body);
  ASSERT_EQ(m.size(), 3u) << r.body;
  EXPECT_EQ(m["html-editor"].rfind("error: repository projectRepo GetHTMLEditors", 0), 0u) << m["html-editor"];
  EXPECT_EQ(m["flat-table"], "<no rows>");
  EXPECT_EQ(m["pivot-table"], "7:pivot");
  EXPECT_FALSE(f.warnings.empty());
}

}  // namespace
}  // namespace dashboard::api::http::client_api::entity_dependencies
