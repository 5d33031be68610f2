#pragma once
// The running dashboard of the project and layer route tests: the binary started with "run --migrate"
// against its own database, Redis index and broker vhost, reached as the gateway hands requests on (the
// caller's token checked by the manager, then the route's handler). Project 1 (owner 7, user 8 reads it)
// has layers A, B, C; project 2 (owner 9) has L2.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"

namespace dashboard::cmd::modules::projects_testing {

using namespace std::chrono_literals;

// The gateway's discovery and registry and the manager's token check on one loopback server: token "ann"
// is user 7 with the projects' full right, "bob" user 8 with the view right, "root" a super user, "dan" user 10
// without project rights, "gus" user 11 with the view right in group 3. The manager grants access to the datasets
// below 60.
class Peers {
 public:
  Peers() {
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      c.json(200,
             {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", server_->url("")}, {"status", true}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [](tools::http::Context& c) { c.json(200, {{"uuid", 77}}); });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id",
                   [](tools::http::Context& c) { c.json(200, nlohmann::json::object()); });
    engine_.POST("/api/module/v1/check-access", [](tools::http::Context& c) {
      static const std::map<std::string, nlohmann::json> users = {
          {"ann", {{"user_id", 7}, {"has_access_codes", {2}}, {"is_super_user", false}}},
          {"bob", {{"user_id", 8}, {"has_access_codes", {1}}, {"is_super_user", false}}},
          {"root", {{"user_id", 1}, {"has_access_codes", nlohmann::json::array()}, {"is_super_user", true}}},
          {"dan", {{"user_id", 10}, {"has_access_codes", nlohmann::json::array()}, {"is_super_user", false}}},
          {"gus", {{"user_id", 11}, {"has_access_codes", {1}}, {"groups_id", {3}}, {"is_super_user", false}}},
      };
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      auto it = body.is_object() ? users.find(body.value("token", "")) : users.end();
      if (it == users.end()) return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", it->second}});
    });
    engine_.GET("/api/module/v1/dataset/:id", [](tools::http::Context& c) {
      c.json(
          200,
          {{"id", std::stoull(std::string(c.param("id")))}, {"name", "Sales"}, {"columns", nlohmann::json::array()}});
    });
    engine_.GET("/api/module/v1/dataset/:id/access", [](tools::http::Context& c) {
      c.json(200, {{"hasAccess", std::stoull(std::string(c.param("id"))) < 60}});
    });
    // User and group look-ups: dropped (the connection ends without an answer, so the manager cannot be
    // reached) unless answer_lookups; then the ids below 100 are known.
    for (const char* what : {"user", "group"}) {
      engine_.GET(std::string("/api/module/v1/") + what, [this, what](tools::http::Context& c) {
        if (!answer_lookups) return c.stream().abort();
        nlohmann::json a = nlohmann::json::array();
        auto q = c.request().query();
        for (auto& id : q["ids"])
          if (std::stoull(id) < 100)
            a.push_back({{"id", std::stoull(id)}, {std::string(what) == "user" ? "username" : "name", "n" + id}});
        c.json(200, a);
      });
    }
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  std::string url() const { return server_->url(""); }
  std::atomic<bool> answer_lookups{false};

 private:
  tools::http::Engine engine_;
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

class RunningDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::DashboardEnv({.vhost = vhost_,
                                  .redis = redis_,
                                  .database_dsn = pg_.url(),
                                  .discovery_url = peers_.url(),
                                  .http_port = port_,
                                  .dir = dir_.path()});
    child_ = testing::StartDashboard(env_, dir_.path());
    ASSERT_TRUE(testing::Serving(client_, port_)) << child_->err_text();
    auto conn = pg_.connect();
    auto st = conn->exec_script(tools::platform::Ctx(), R"sql(
      INSERT INTO project (id, name, owner_id, search) VALUES (1, 'P1', 7, 'p1 '), (2, 'P2', 9, 'p2 ');
      INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', 1, 7), ('project', 2, 9);
      INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('project', 1, 8, 1);
      INSERT INTO layer (id, project_id, name, "order") VALUES (1, 1, 'A', 0), (2, 2, 'L2', 0), (3, 1, 'B', 1),
        (4, 1, 'C', 2);
      INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES
        (10, 1, 'table', 'a', '{"name":"T","dataOption":{"dataset_id":3,"sort":[{"column_id":7}]}}'),
        (20, 2, 'text', 'b', '{"text":"x"}'), (11, 1, 'text', 'c', '{"text":"y"}');
      INSERT INTO settings_binding (settings_item_id, bind_settings_item_id, dataset_id, column_id)
        VALUES (10, 11, 3, 7);
      SELECT setval(pg_get_serial_sequence(t, 'id'), 100) FROM unnest(ARRAY['project', 'layer', 'settings_item']) AS t;
    )sql");
    ASSERT_TRUE(st) << st.error().what();
  }
  void TearDown() override {
    if (child_) {
      child_->signal(SIGTERM);
      EXPECT_EQ(child_->wait(), 0) << child_->err_text();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  tools::http_client::Response call(const std::string& method, const std::string& path, const std::string& token,
                                    const std::string& body, const std::string& language = "") {
    tools::http_client::Headers headers{{"Content-Type", "application/json"}};
    if (!language.empty()) headers.set("Accept-Language", language);
    if (!token.empty()) headers.set("Authorization", token);
    auto r = client_.Do(tools::platform::Ctx(), {method, url(path), headers, body});
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    return r ? *r : tools::http_client::Response{};
  }
  std::string sql_text(const std::string& sql) {
    auto rs = pg_.connect()->query(tools::platform::Ctx(), sql);
    if (!rs || rs->rows.empty()) return "<none>";
    return rs->rows.front()[0].to_text();
  }

  tools::testing::TempDir dir_;
  tools::testing::PgDatabase pg_;
  tools::testing::Vhost vhost_{"kvt-projects"};
  tools::testing::RedisDb redis_;
  // The run resynchronises its mirrors before it serves: the manager's side answers on the vhost.
  dashboard::cmd::modules::testing::ManagerSide manager_{vhost_.url(), redis_};
  Peers peers_;
  int port_ = tools::testing::free_port();
  std::map<std::string, std::string> env_;
  tools::http_client::Client client_;
  std::unique_ptr<tools::testing::Child> child_;
};

}  // namespace dashboard::cmd::modules::projects_testing
