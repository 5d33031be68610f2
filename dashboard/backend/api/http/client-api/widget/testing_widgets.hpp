/*
 * Runs the widget handlers with their use case, services and repositories behind an HTTP server on
 * a test database, so that a test sends requests and checks the reply, the rows and the audit log
 * together. A request sent with call reaches the router, the auth middleware learns from Tokens
 * who the caller is, and the handler works down to the store, or out through the gateway to
 * ModuleApi when the manager is needed. ModuleApi and AuditCapture gather what passes through them
 * under a mutex and hand it over once. The fixture's constructor fixes the order: the module
 * server has to be up before the gateway gets its address, and the project row has to exist before
 * Tokens can share it.
 */
#pragma once
// The widget routes on the dashboard's router, over a migrated metadata database, with the manager's module
// API answered by a loopback fake (users 1..99 but 66, groups 1..9, datasets with per-user read access)
// and tokens for callers of every role:
//   super (1, super user), ann (7, widgets full, group 3), bob (8, widgets view), carl (9, projects view),
//   dave (10, no role); the share hash "share" acts as ann on project `project`.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/hooks/hooks.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/client-api/widget/widget.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"

namespace dashboard::api::http::client_api::widget::testing {

namespace module = ::tools::module;
using ::app_types::type_module::UserAccessInfo;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// Puts every caller in group 3, not just ann, so a test can't tell callers apart by their group;
// the codes and the super flag make the difference.
inline UserAccessInfo caller(std::uint64_t id, std::vector<std::int64_t> codes, bool super = false) {
  return UserAccessInfo{
      .has_access_codes = codes, .user_id = id, .groups_id = std::vector<std::uint64_t>{3}, .is_super_user = super};
}

// A query without ids gives an empty list, so the list routes below then answer an empty array and
// no error.
inline std::vector<std::string> ids_of(const Context& c) {
  auto it = c.request().query().find("ids");
  return it == c.request().query().end() ? std::vector<std::string>{}
                                         : std::vector<std::string>(it->second.begin(), it->second.end());
}

// The manager's module API: users, groups, dataset records, access checks and the datasets list.
struct ModuleApi {
  ModuleApi() {
    auto& g = e.group("/api/module/v1");
    g.GET("/user", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      // Ids without a user are left out silently: 7, 66 and 100 give the single row u7. This lets
      // a test ask for an owner the manager doesn't know. A value that is not a number makes
      // stoull throw.
      for (const std::string& id : ids_of(c))
        if (std::stoull(id) < 100 && id != "66") a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      c.json(200, a);
    });
    g.GET("/group", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      for (const std::string& id : ids_of(c))
        if (std::stoull(id) < 10) a.push_back({{"id", std::stoull(id)}, {"name", "g" + id}});
      c.json(200, a);
    });
    // Answers whether the user described in the request's body may read the dataset, and records
    // the dataset id. The body must be a JSON object, as value() throws on anything else.
    g.GET("/dataset/:id/access", [this](Context& c) {
      auto user = nlohmann::json::parse(c.body(), nullptr, false);
      std::uint64_t id = std::stoull(std::string(c.param("id")));
      bool super = user.value("is_super_user", false);
      // A missing or non-numeric user_id counts as user 0, who can read dataset 10 only, unless
      // the super flag is set.
      std::uint64_t uid =
          user.contains("user_id") && user["user_id"].is_number() ? user["user_id"].get<std::uint64_t>() : 0;
      // The server may answer requests while the test thread takes the list, so both sides lock m.
      std::lock_guard l(m);
      checks.push_back(id);
      // Dataset 10 is open to everyone, 11 to user 7 alone, and all others to super users only. So
      // ann (7) gets true for 11 and bob (8) gets false, while 12 is false for both.
      c.json(200, {{"hasAccess", super || id == 10 || (id == 11 && uid == 7)}});
    });
    // Answers for any numeric id without looking at access, so a refusal in a test has to come
    // from the access route above.
    g.GET("/dataset/:id", [](Context& c) {
      const std::string id(c.param("id"));
      c.json(200, {{"id", std::stoull(id)},
                   {"name", "ds" + id},
                   {"last_update_data", nullptr},
                   {"state", 1},
                   {"columns", nlohmann::json::array()}});
    });
    // Lists each id asked for, with no filter on access; an id given twice gives two rows.
    g.GET("/dataset", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      for (const std::string& id : ids_of(c))
        a.push_back({{"id", std::stoull(id)}, {"name", "ds" + id}, {"state", 1}, {"access_right", 1}});
      c.json(200, a);
    });
    // Started last, once all the routes are registered. The access route holds this, so the object
    // must stay at its address while the server runs.
    s = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  // Empties the list as it returns it, so a test can call this after its setup and then see only
  // the checks made by the request under test.
  std::vector<std::uint64_t> taken_checks() {
    std::lock_guard l(m);
    return std::exchange(checks, {});
  }
  ::tools::http::Engine e{};
  std::unique_ptr<::tools::http::testing::TestServer> s{};
  std::mutex m{};
  std::vector<std::uint64_t> checks{};
};

// Stands in for the manager's answer to the auth middleware: a fixed token picks the caller, and
// no request is sent.
struct Tokens : module::ManagerAccess {
  // Zero until the fixture has inserted its project, as the id comes from the database.
  std::uint64_t shared_project = 0;
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const Ctx&, const std::string& t) override {
    if (t == "super") return module::ModuleHasAccessResponse{0, caller(1, {}, true)};
    if (t == "ann") return module::ModuleHasAccessResponse{0, caller(7, {8})};
    if (t == "bob") return module::ModuleHasAccessResponse{0, caller(8, {4})};
    if (t == "carl") return module::ModuleHasAccessResponse{0, caller(9, {1})};
    if (t == "dave") return module::ModuleHasAccessResponse{0, caller(10, {})};
    // An unknown or empty token is an error, which differs from dave: he is a known user whose
    // list of codes is empty.
    return ::tools::platform::fail("GetUserAccess: status 401");
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(const Ctx&,
                                                                                      const std::string& h) override {
    // Accepts whatever hash is given, not just "share". Space 1 is the value for which the
    // handlers take source_id as a project id; the access info is the same as ann's, so a share
    // visitor has her codes and her user id.
    module::ShareResponse r;
    r.hash = h;
    r.space = 1;
    r.source_id = shared_project;
    r.user_access_info = caller(7, {8});
    return std::optional<module::ShareResponse>(r);
  }
};

// The audit records written, as JSON.
struct AuditCapture : ::tools::logging::Hook {
  // Asks for the audit level alone, so ordinary log lines don't end up in records.
  std::vector<::tools::logging::Level> levels() const override { return {::tools::logging::Level::Audit}; }
  ::tools::platform::Status fire(::tools::logging::Entry& e) override {
    // Records the formatted text parsed back to JSON, so tests check what the formatter writes and
    // not the entry's own fields. The formatter must therefore produce JSON, or parse throws. A
    // formatting error goes back to the logger and nothing is recorded.
    auto s = e.logger->formatter()->format_entry(e);
    if (!s) return std::unexpected(s.error());
    std::lock_guard l(m);
    records.push_back(nlohmann::json::parse(*s));
    return {};
  }
  // Clears the records as it returns them, so each call gives only those written since the one
  // before.
  std::vector<nlohmann::json> taken() {
    std::lock_guard l(m);
    return std::exchange(records, {});
  }
  std::mutex m;
  std::vector<nlohmann::json> records;
};

// Status 0 means that no response came. When the response is not JSON, body is a discarded value
// and text still holds what was received.
struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

// GoogleTest builds a new fixture for each test, so the servers, the mocks' lists and the ids
// below are not carried over from one test to the next.
class WidgetApi : public ::testing::Test {
 protected:
  WidgetApi() {
    namespace gw = ::tools::remote::gateway_client::testing;
    namespace db = internal::repository::db;
    log = ::tools::logging::new_logger();
    // The manager client finds its server through the gateway by the name "manager", so this entry
    // leads its calls to the loopback module API.
    gateway.set("manager", module_api.s->url(""));
    manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    repos = db::NewRepositories(store.ext, log);
    auto rights_repo = internal::services::access_rights_service::NewAccessRightsRepo(store.ext);
    rights = internal::services::access_rights_service::NewAccessRightsService(rights_repo, manager, log);
    columns = std::make_shared<const internal::services::data_option_service::DataOptionService>();
    // The service and the use case below get the same repositories, injector and manager client,
    // so what one writes the other reads from the same database.
    service = internal::services::widget_service::NewWidgetService({.manager = manager,
                                                                    .injector = store.inj,
                                                                    .widgets = repos.widgets,
                                                                    .rights = rights_repo,
                                                                    .components = repos.components,
                                                                    .widget_columns = repos.widget_columns,
                                                                    .data_options = columns,
                                                                    .log = log});
    uc = internal::use_cases::widget_use_case::NewWidgetUseCase(
        {.manager = manager,
         .roles = internal::services::role_model_service::NewRoleModelService(),
         .rights = rights,
         .widget_service = service,
         .data_options = columns,
         .injector = store.inj,
         .widgets = repos.widgets,
         .widget_columns = repos.widget_columns,
         .layers = repos.layers,
         .components = repos.components,
         .log = log});
    // The handler gets the project and layer repositories directly as well, because it checks the
    // limits of a share link itself, before the use case is called.
    handler = std::make_shared<Handler>(uc, ::tools::rest_service::NewRestService(),
                                        ShareScope{.projects = repos.projects, .layers = repos.layers});

    auto made = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {audit});
    audit_logger = std::make_unique<::tools::logging::user_logger::UserLogger>(std::move(*made));
    auth = ::tools::middleware::NewAuthMiddleware(tokens, "", {.cache = &cache, .logger = log});
    RouterDependencies d;
    d.auth = auth;
    // Names are made here as "u" plus the id, so 7 gives u7, the same form as the module API's
    // user route, with no call to the manager.
    d.user_logger = std::make_shared<middleware::UserLogger>(
        [](const ::tools::user_context::UserContext&, std::uint64_t id) -> ::tools::platform::Result<std::string> {
          return "u" + std::to_string(id);
        },
        [this] { return *audit_logger; }, log);
    d.rest = ::tools::rest_service::NewRestService();
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = std::make_shared<::tools::logging::LoggerLineAdapter>(log);
    d.tmp_storage = dir.path();
    d.health_check = [](Context& c) { c.json(200, {{"success", 1}}); };
    d.metrics = [](Context& c) { c.json(200, {{"cpu", 0}}); };
    Handlers h;
    // Each route holds its own shared pointer to the handler, so the handler lives as long as the
    // routes that call it.
    auto bind = [this](void (Handler::*m)(Context&) const) { return [h = handler, m](Context& c) { ((*h).*m)(c); }; };
    h["widget List"] = bind(&Handler::List);
    h["widget GetWidget"] = bind(&Handler::GetWidget);
    h["widget GetWidgetInfo"] = bind(&Handler::GetWidgetInfo);
    h["widget GetWidgetDataset"] = bind(&Handler::GetWidgetDataset);
    h["widget CreateWidget"] = bind(&Handler::CreateWidget);
    h["widget EditWidget"] = bind(&Handler::EditWidget);
    h["widget DeleteMultiple"] = bind(&Handler::DeleteMultiple);
    // Takes over d and h by move, so neither may be used after this; a new route has to be added
    // to h above.
    router = NewRouter(std::move(d), std::move(h));
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());

    // Components: a default one and one of user 1's; project (owner carl) with one layer.
    default_component = insert_id(
        "INSERT INTO component (create_date, update_date, name, config, is_default_component) "
        "VALUES (now(), now(), 'default', convert_to('{}', 'UTF8'), true) RETURNING id");
    other_component = insert_id(
        "INSERT INTO component (create_date, update_date, name, config, owner_id) "
        "VALUES (now(), now(), 'other', convert_to('{}', 'UTF8'), 1) RETURNING id");
    // Ownership is written in two places, the owner_id column and a row in owners; keep them equal
    // when adding an owned entity. The default component has neither.
    store.exec("INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('component', " +
               std::to_string(other_component) + ", 1)");
    // Owned by carl (9), so ann is not the owner of the project that the share link opens in her
    // name.
    project = insert_id(
        "INSERT INTO project (create_date, update_date, name, owner_id) VALUES (now(), now(), 'p', 9) RETURNING id");
    store.exec("INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', " + std::to_string(project) +
               ", 9)");
    // The column name order is quoted because it is a reserved word in SQL.
    layer =
        insert_id("INSERT INTO layer (create_date, update_date, project_id, \"order\", name) VALUES (now(), now(), " +
                  std::to_string(project) + ", 0, 'l') RETURNING id");
    // Has to follow the insert above; until then a share would point at project 0.
    tokens->shared_project = project;
  }

  // The statement must end in RETURNING id, as the scalar read back is taken as the new row's id.
  std::uint64_t insert_id(const std::string& sql) { return static_cast<std::uint64_t>(store.scalar(sql)); }
  // Puts a widget on the fixture's layer and so into the shared project. Without this a share
  // visitor is refused the widget, since the handlers look for it through its projects.
  void place(std::uint64_t widget_id) {
    store.exec(
        "INSERT INTO settings_item (create_date, update_date, type, layer_id, uid, widget_id, payload, "
        "gridster_settings) VALUES (now(), now(), 'widget', " +
        std::to_string(layer) + ", 'u" + std::to_string(widget_id) + "', " + std::to_string(widget_id) +
        ", '{}'::jsonb, convert_to('{}', 'UTF8'))");
  }

  // Sends one request as the named caller: "share" goes out as a Shared-Hash header, an empty name
  // sends no credentials, and any other text is the Authorization value itself.
  Reply call(const std::string& method, const std::string& path, const std::string& who,
             const nlohmann::json& body = nullptr) {
    ::tools::http::Headers headers{{"Content-Type", "application/json"}};
    if (who == "share") headers.add("Shared-Hash", "share");
    else if (!who.empty()) headers.add("Authorization", who);
    // A null body is sent as empty text, so a request whose body is the JSON literal null needs
    // raw.
    auto r = client.Do(Ctx(), {method, server->url("/api/v1" + path), headers, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    // Parses without exceptions: an empty answer, such as that of a successful edit, leaves body
    // discarded and doesn't throw.
    return {r->status, nlohmann::json::parse(r->body, nullptr, false), r->body};
  }
  // Sends the body exactly as given, so a test can send malformed JSON. The name always goes into
  // Authorization here, so "share" does not act as a share link.
  Reply raw(const std::string& method, const std::string& path, const std::string& who, const std::string& body) {
    auto r = client.Do(
        Ctx(),
        {method, server->url("/api/v1" + path), {{"Content-Type", "application/json"}, {"Authorization", who}}, body});
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false), r->body};
  }

  // A widget created by ann (201 checks aside), answering its id.
  std::uint64_t create(nlohmann::json body) {
    // Fills in the component only when the key is absent; an explicit null or a wrong id is sent
    // as it stands.
    if (!body.contains("component_id")) body["component_id"] = default_component;
    auto r = call("POST", "/widget", "ann", body);
    EXPECT_EQ(r.status, 200) << r.text;
    // Zero means that no id came back; the failed expectation above doesn't stop the test, so the
    // caller goes on with that 0.
    return r.body.is_object() ? r.body.value("id", std::uint64_t{0}) : 0;
  }

  // Members are destroyed in reverse order, so the database declared here outlives the
  // repositories, services and servers that use it.
  internal::repository::db::testing::RepoDb store;
  ::tools::testing::TempDir dir;
  ModuleApi module_api;
  ::tools::remote::gateway_client::testing::FakeGateway gateway;
  std::shared_ptr<::tools::logging::Logger> log;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  internal::repository::db::Repositories repos;
  std::shared_ptr<internal::services::access_rights_service::Service> rights;
  std::shared_ptr<const internal::services::data_option_service::DataOptionService> columns;
  std::shared_ptr<internal::services::widget_service::Service> service;
  std::shared_ptr<internal::use_cases::widget_use_case::Interface> uc;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<AuditCapture> audit = std::make_shared<AuditCapture>();
  std::unique_ptr<::tools::logging::user_logger::UserLogger> audit_logger;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  ::tools::platform::TimerService timers;
  // Built on timers, and auth is given a pointer to it, so it must stay between the two: auth, the
  // router and the server are then gone before the cache is.
  module::DefaultCacheBackend cache{timers};
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::unique_ptr<Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
  std::uint64_t default_component = 0, other_component = 0, project = 0, layer = 0;
};

}  // namespace dashboard::api::http::client_api::widget::testing
