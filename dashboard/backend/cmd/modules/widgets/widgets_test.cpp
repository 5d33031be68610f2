// The widget routes of the running dashboard (the executable's `run`), with the gateway's discovery and the
// manager's module API on one loopback stub: create, read through a layer, list, edit, datasets, information,
// share-link visitors and delete.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"

namespace dashboard::cmd::modules {
namespace {

using namespace std::chrono_literals;
using tools::rabbitmq::testing::eventually;
using Context = tools::http::Context;

// The manager's description of a user. Everyone is in group 3; the tests tell users apart by id
// and codes. The inner {3} becomes a JSON array with one element.
nlohmann::json caller(std::uint64_t id, std::vector<int> codes, bool super = false) {
  return {{"user_id", id}, {"has_access_codes", codes}, {"groups_id", {3}}, {"is_super_user", super}};
}

// Discovery answers every name with this server; the manager's module API: tokens ann (7, widgets full),
// bob (8, widgets view), carl (9, projects view); users below 100; dataset 10 readable by all, 11 by ann.
class Stub {
 public:
  Stub() {
    e_.GET("/proxy/gateway/api/v1/discovery/:name", [this](Context& c) {
      // s_ is filled in at the end of the constructor; the handler reads it only when a request
      // arrives.
      c.json(200, {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", s_->url("")}, {"status", true}});
    });
    e_.POST("/proxy/gateway/api/v1/discovery", [](Context& c) { c.json(200, {{"uuid", 77}}); });
    e_.DELETE("/proxy/gateway/api/v1/discovery/:id", [](Context& c) { c.json(200, nlohmann::json::object()); });
    auto& g = e_.group("/api/module/v1");
    g.POST("/check-access", [](Context& c) {
      auto token = nlohmann::json::parse(c.body(), nullptr, false).value("token", "");
      nlohmann::json u;
      if (token == "ann") u = caller(7, {8});
      else if (token == "bob") u = caller(8, {4});
      else if (token == "carl") u = caller(9, {1});
      else return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", u}});
    });
    // Accepts whatever hash is sent. The visitor gets the same id and code as carl, tied to the
    // project in source_id, so the test decides what a share link opens by setting shared_project.
    g.POST("/shared/check-access", [this](Context& c) {
      c.json(200, {{"row",
                    {{"space", 1},
                     {"source_id", shared_project.load()},
                     {"hash", std::string(c.header("Shared-Hash"))},
                     {"user_access_info", caller(9, {1})}}}});
    });
    g.GET("/user", [](Context& c) {
      // Names are made from the ids, so user 7 is "u7"; the information check relies on that. Ids
      // from 100 up are left out as unknown.
      nlohmann::json a = nlohmann::json::array();
      auto it = c.request().query().find("ids");
      if (it != c.request().query().end())
        for (const std::string& id : it->second)
          if (std::stoull(id) < 100) a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      c.json(200, a);
    });
    g.GET("/group", [](Context& c) { c.json(200, nlohmann::json::array()); });
    // The user is taken from the request body, and a missing user_id counts as 0. Bob (8) asking
    // for dataset 11 gets false, ann (7) gets true, and dataset 10 is open to both.
    g.GET("/dataset/:id/access", [](Context& c) {
      auto user = nlohmann::json::parse(c.body(), nullptr, false);
      const std::string id(c.param("id"));
      c.json(200, {{"hasAccess", id == "10" || (id == "11" && user.value("user_id", 0) == 7)}});
    });
    g.GET("/dataset/:id", [](Context& c) {
      const std::string id(c.param("id"));
      c.json(200, {{"id", std::stoull(id)}, {"name", "ds" + id}, {"state", 1}, {"columns", nlohmann::json::array()}});
    });
    g.GET("/dataset", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      for (const std::string& id : c.request().query().find("ids")->second)
        a.push_back({{"id", std::stoull(id)}, {"name", "ds" + id}, {"state", 1}, {"access_right", 1}});
      c.json(200, a);
    });
    s_ = std::make_unique<tools::http::testing::TestServer>(e_);
  }
  std::string url() const { return s_->url(""); }
  // Stays 0 until the test has inserted its project. Atomic because the server's handlers read it
  // while the test thread writes.
  std::atomic<std::uint64_t> shared_project{0};

 private:
  // Declared before s_, so the server is destroyed before its engine.
  tools::http::Engine e_;
  std::unique_ptr<tools::http::testing::TestServer> s_;
};

struct RunningDashboard : ::testing::Test {
  // Only prepares the environment; the test starts the process itself. The stub, port and database
  // are ready here because members are constructed before this body runs.
  RunningDashboard() {
    env = testing::DashboardEnv({.vhost = vhost,
                                 .redis = redis,
                                 .database_dsn = pg.url(),
                                 .discovery_url = stub.url(),
                                 .http_port = port,
                                 .dir = dir.path()});
  }
  struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string text;
  };
  // The caller "share" is sent in the Shared-Hash header, as a share-link visitor without a token;
  // any other name is sent as the token. A null body sends nothing. A failed request fails the
  // test and returns status 0.
  Reply call(const std::string& method, const std::string& path, const std::string& who,
             const nlohmann::json& body = nullptr) {
    tools::http::Headers h{{"Content-Type", "application/json"}};
    h.add(who == "share" ? "Shared-Hash" : "Authorization", who);
    auto r = client.Do(tools::platform::Ctx(), {method, "http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path,
                                                h, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false), r->body};
  }
  // Gives the first column of the first row, or -1 when the query fails, returns no row or the
  // value is no integer. That is why the inserts end in RETURNING, even if only RETURNING 1.
  std::int64_t scalar(const std::string& sql) {
    auto rs = conn->query(tools::platform::Ctx(), sql);
    EXPECT_TRUE(rs) << sql << ": " << (rs ? "" : rs.error().what());
    if (!rs || rs->rows.empty()) return -1;
    return rs->rows.front()[0].as_int64().value_or(-1);
  }

  tools::testing::TempDir dir;
  tools::testing::PgDatabase pg;
  tools::testing::Vhost vhost{"kvt-dashboard-widgets"};
  tools::testing::RedisDb redis;
  // The run resynchronises its mirrors before it serves: the manager's side answers on the vhost.
  modules::testing::ManagerSide manager{vhost.url(), redis};
  Stub stub;
  int port = tools::testing::free_port();
  std::map<std::string, std::string> env;
  tools::http_client::Client client;
  // Null until the test connects. Being the last member, it is closed before the database it
  // points to goes away.
  std::unique_ptr<tools::db::postgres::PgConn> conn;
};

// Takes an unsigned number: a -1 from a failed scalar() would be written as 18446744073709551615,
// an id that no row has.
std::string q(std::uint64_t v) { return std::to_string(v); }

TEST_F(RunningDashboard, WidgetRoutes) {
  auto running = testing::StartDashboard(env, dir.path());
  auto& child = *running;
  ASSERT_TRUE(testing::Serving(client, port)) << child.err_text();
  // After Serving, because the --migrate start has created the tables by then.
  conn = pg.connect();
  auto component = scalar(
      "INSERT INTO component (create_date, update_date, name, config, is_default_component) "
      "VALUES (now(), now(), 'default', convert_to('{}', 'UTF8'), true) RETURNING id");
  auto project = scalar(
      "INSERT INTO project (create_date, update_date, name, owner_id) VALUES (now(), now(), 'p', 9) "
      "RETURNING id");
  // The owner is recorded here as well as in project.owner_id. Carl (9) owns the project, and this
  // is what his reads through the layer build on.
  scalar("INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', " + q(project) + ", 9) RETURNING 1");
  auto layer =
      scalar("INSERT INTO layer (create_date, update_date, project_id, \"order\", name) VALUES (now(), now(), " +
             q(project) + ", 0, 'l') RETURNING id");
  // From here a share link opens this project.
  stub.shared_project = project;

  // One data option with one block on column 5. In these literals a list of pairs becomes an
  // object and one more pair of braces around it an array, so columns is [{"column_id": 5}].
  auto options = [](std::uint64_t ds) {
    return nlohmann::json::array({{{"dataset_id", ds},
                                   {"method", "m"},
                                   {"blocks", {{{"key", "k"}, {"agg_fn", ""}, {"columns", {{{"column_id", 5}}}}}}}}});
  };
  // Ann creates the widget on dataset 10, which all may read, and gives bob (8) access level 2;
  // his edits below depend on that grant.
  auto created = call("POST", "/widget", "ann",
                      {{"name", "Sales"},
                       {"component_id", component},
                       {"data_options", options(10)},
                       {"users", {{{"id", 8}, {"access_right", 2}}}}});
  ASSERT_EQ(created.status, 200) << created.text;
  auto id = created.body["id"].get<std::uint64_t>();
  // Places the widget on the layer. Without this row carl and the share visitor would have no path
  // to it, and the last count would prove nothing.
  scalar(
      "INSERT INTO settings_item (create_date, update_date, type, layer_id, uid, widget_id, payload, "
      "gridster_settings) VALUES (now(), now(), 'widget', " +
      q(layer) + ", 'u', " + q(id) + ", '{}'::jsonb, convert_to('{}', 'UTF8')) RETURNING 1");

  // The rows run in order on the one widget, and bob's successful edit sets the name that is read
  // after the loop. Pairs of rows differ in a single point: carl gets 200 with layer_id and 403
  // without it, bob gets dataset 10 of the widget but not dataset 11.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    const char* who;
    nlohmann::json body;
    int status;
  } cases[] = {
      {"another's dataset in a create",
       "POST",
       "/widget",
       "bob",
       {{"name", "x"}, {"component_id", component}, {"data_options", options(11)}},
       403},
      {"read by the owner", "GET", "/widget/" + q(id), "ann", nullptr, 200},
      {"read through the layer of a readable project", "GET", "/widget/" + q(id) + "?layer_id=" + q(layer), "carl",
       nullptr, 200},
      {"read without the layer", "GET", "/widget/" + q(id), "carl", nullptr, 403},
      {"list of the layer", "GET", "/widget?layer_id=" + q(layer), "carl", nullptr, 200},
      {"edit at level 2",
       "PATCH",
       "/widget/" + q(id),
       "bob",
       {{"name", "by bob"}, {"users", nlohmann::json::array()}},
       200},
      {"edit with a dataset the editor may not read",
       "PATCH",
       "/widget/" + q(id),
       "bob",
       {{"data_options", options(11)}},
       403},
      {"its own dataset", "GET", "/widget/" + q(id) + "/dataset/10", "bob", nullptr, 200},
      {"another dataset", "GET", "/widget/" + q(id) + "/dataset/11", "bob", nullptr, 403},
      {"information", "GET", "/widget/" + q(id) + "/info", "ann", nullptr, 200},
      {"share visitor reads the widget on the project", "GET", "/widget/" + q(id) + "?layer_id=" + q(layer), "share",
       nullptr, 200},
      {"share visitor's list without a layer", "GET", "/widget", "share", nullptr, 403},
      {"share visitor edits", "PATCH", "/widget/" + q(id), "share", {{"name", "s"}}, 401},
      {"limit out of range", "GET", "/widget?limit=251", "ann", nullptr, 400},
      {"delete without ids", "DELETE", "/widget", "ann", nullptr, 400},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
  }
  // "by bob" also shows that the visitor's refused rename to "s" changed nothing.
  auto read = call("GET", "/widget/" + q(id), "ann");
  EXPECT_EQ(read.body["row"]["name"], "by bob");
  EXPECT_EQ(read.body["row"]["users"].size(), 1u);  // level 2 left the rights alone
  // Still dataset 10 after the refused edit that asked for 11. The owner's name is the one the
  // stub makes from ann's id.
  auto info = call("GET", "/widget/" + q(id) + "/info", "ann");
  EXPECT_EQ(info.body["datasets"][0]["id"], 10);
  EXPECT_EQ(info.body["owner"]["username"], "u7");
  auto list = call("GET", "/widget?layer_id=" + q(layer), "carl");
  EXPECT_EQ(list.body["total"], 1);

  EXPECT_EQ(call("DELETE", "/widget?ids=" + q(id), "ann").status, 200);
  // Zero over the whole table also shows that bob's refused create left no widget behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM widget"), 0);
  // Deleting the widget must take its place on the layer with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM settings_item"), 0);

  // The run has to end by itself on SIGTERM with exit code 0, even after serving all the requests
  // above.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err_text();
}

}  // namespace
}  // namespace dashboard::cmd::modules
