// The dashboard executable as a child process: echo, the settings that stop the start, serving with its
// registration, and the order of the stop on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

namespace dashboard::cmd {
namespace {

using namespace std::chrono_literals;
using tools::rabbitmq::testing::eventually;

// The gateway's registry and discovery, and the manager's check-access, on one loopback server.
class Gateway {
 public:
  Gateway() {
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      c.json(200,
             {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", server_->url("")}, {"status", true}});
    });
    engine_.POST("/api/module/v1/check-access", [this](tools::http::Context& c) {
      {
        std::lock_guard lk(m_);
        modules_.emplace_back(c.header("Module-Name"));
      }
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      if (!body.is_object() || body.value("token", "") != "ann") return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0},
                   {"user_access_info", {{"user_id", 7}, {"has_access_codes", {1}}, {"is_super_user", false}}}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("hello");
      hellos_.push_back(nlohmann::json::parse(c.body(), nullptr, false));
      c.json(200, {{"uuid", 77}});
    });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("goodbye " + std::string(c.param("id")));
      c.json(200, nlohmann::json::object());
    });
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<nlohmann::json> hellos() {
    std::lock_guard lk(m_);
    return hellos_;
  }
  std::vector<std::string> modules() {
    std::lock_guard lk(m_);
    return modules_;
  }
  std::string url() const { return server_->url(""); }

 private:
  tools::http::Engine engine_;
  std::mutex m_;
  std::vector<std::string> modules_;
  std::vector<std::string> events_;
  std::vector<nlohmann::json> hellos_;
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

struct Cli : ::testing::Test {
  std::vector<std::string> argv(const std::vector<std::string>& args, const std::string& config = "none.json") const {
    std::vector<std::string> all = {tools::testing::built_binary("dashboard").string(), "--config",
                                    (dir.path() / config).string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  tools::testing::Exit run(const std::vector<std::string>& args, const std::string& config = "none.json") {
    return tools::testing::run_to_end(argv(args, config), tools::testing::environment_without("KESTROVANE_", env),
                                      dir.path());
  }
  // The settings of a run against the test's own broker, database, Redis index, a free port and the stub
  // gateway. The run resynchronises its mirrors first: the test keeps a manager side answering on the vhost.
  void serve_settings(const tools::testing::Vhost& vhost, const std::string& discovery) {
    env["KESTROVANE_DASHBOARD_REDIS_PORT"] = std::to_string(redis.port());
    env["KESTROVANE_DASHBOARD_REDIS_DB"] = std::to_string(redis.index());
    env["KESTROVANE_DASHBOARD_RABBIT_MQ_USER"] = "guest";
    env["KESTROVANE_DASHBOARD_RABBIT_MQ_PASSWORD"] = "guest";
    env["KESTROVANE_DASHBOARD_RABBIT_MQ_PORT"] = std::to_string(tools::testing::OwnBroker::instance().port());
    env["KESTROVANE_DASHBOARD_RABBIT_MQ_VHOST"] = vhost.name;
    env["KESTROVANE_DASHBOARD_DATABASE_DSN"] = pg.url();
    env["KESTROVANE_DASHBOARD_DISCOVERY_URL"] = discovery;
    env["KESTROVANE_DASHBOARD_HTTP_PORT"] = std::to_string(port);
    env["KESTROVANE_DASHBOARD_LOG_PATH"] = (dir.path() / "dashboard.log").string();
    env["KESTROVANE_DASHBOARD_LOG_SYSTEM_LOG_FILE"] = (dir.path() / "system.log").string();
    env["KESTROVANE_DASHBOARD_PATH_TMP_STORAGE"] = (dir.path() / "storage" / "tmp").string();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  tools::testing::TempDir dir;
  tools::testing::PgDatabase pg;
  tools::testing::RedisDb redis;
  int port = tools::testing::free_port();
  std::map<std::string, std::string> env;
};

TEST_F(Cli, EchoShowsTheDefaultsWithSecretsMasked) {
  auto json_of = [](const std::string& out) {
    auto at = out.find('{');
    return nlohmann::json::parse(at == std::string::npos ? "" : out.substr(at), nullptr, false);
  };
  // Defaults only; "xml" is printed as JSON as every format but env and yaml.
  for (std::string format : {"json", "xml"}) {
    auto e = run({"echo", "--format", format});
    ASSERT_EQ(e.status, 0) << e.err;
    auto j = json_of(e.out);
    ASSERT_TRUE(j.is_object()) << e.out;
    EXPECT_EQ(j["http"]["port"], "6002");
    EXPECT_EQ(j["http"]["host"], "127.0.0.1");
    EXPECT_EQ(j["redis"]["db"], 2);
    EXPECT_EQ(j["rabbit_mq"]["user"], "");
    EXPECT_EQ(j["database"]["type"], "postgres");
    EXPECT_EQ(j["database"]["dsn"], "postgres://127.0.0.1:5432/dashboard?sslmode=disable");
    EXPECT_EQ(j["log"]["lvl"], 4);
    EXPECT_EQ(j["log"]["mode"], "release");
    EXPECT_EQ(j["service"]["back_url"], "http://127.0.0.1:6002/");
    EXPECT_EQ(j["path"]["tmp_storage"], "storage/tmp");
    EXPECT_EQ(j["cache_request_time"], 600);
    EXPECT_EQ(j["theme_package_entry_max_bytes"], 32 << 20);
    EXPECT_EQ(j["theme_package_max_bytes"], 64 << 20);
    EXPECT_EQ(j["ID"], 0);
  }
  env["KESTROVANE_DASHBOARD_HTTP_SHARED_SECRET_KEY"] = "module-secret-value";
  env["KESTROVANE_DASHBOARD_HTTP_SECRET_KEY"] = "signing-secret-value";
  env["KESTROVANE_DASHBOARD_REDIS_PASSWORD"] = "redis-secret-value";
  env["KESTROVANE_DASHBOARD_RABBIT_MQ_PASSWORD"] = "broker-secret-value";
  env["KESTROVANE_DASHBOARD_DATABASE_DSN"] = "postgres://dash:db-secret-value@127.0.0.1:5432/dashboard";
  for (std::string format : {"env", "yaml", "json"}) {
    auto e = run({"echo", "--format", format});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out.find("secret-value"), std::string::npos) << e.out;
    if (format == "env") {
      EXPECT_NE(e.out.find("KESTROVANE_DASHBOARD_REDIS_DB=2"), std::string::npos) << e.out;
    }
  }
}

TEST_F(Cli, FileAndEnvironment) {
  std::ofstream(dir.path() / "config.yaml") << "http:\n  port: \"7007\"\n";
  auto e = run({"echo", "--format", "json"}, "config.yaml");
  ASSERT_EQ(e.status, 0) << e.err;
  auto j = nlohmann::json::parse(e.out.substr(e.out.find('{')));
  EXPECT_EQ(j["http"]["port"], "7007");
  EXPECT_EQ(j["http"]["host"], "127.0.0.1");
  EXPECT_EQ(j["redis"]["port"], "6379");

  // A value that does not convert stops the process before anything is built.
  env["KESTROVANE_DASHBOARD_REDIS_DB"] = "ab";
  auto bad = run({"run"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unable to decode into struct"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out.find("Starting HTTP server"), std::string::npos);
}

TEST_F(Cli, ServesRegistersAndStopsInOrder) {
  tools::testing::Vhost vhost("kvt-dashboard");
  modules::testing::ManagerSide manager(vhost.url(), redis);
  Gateway gateway;
  serve_settings(vhost, gateway.url());
  // An export a killed run left in the temporary area (served under /svg/static) is gone once the service serves.
  const auto leftover = dir.path() / "storage" / "tmp" / "4711";
  std::filesystem::create_directories(leftover.parent_path());
  std::ofstream(leftover) << "export";
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - 10min);
  tools::testing::Child child(argv({"run", "--migrate"}), tools::testing::environment_without("KESTROVANE_", env),
                              dir.path());
  tools::http_client::Client client;
  ASSERT_TRUE(eventually(30s, [&] {
    auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
    return r && r->status == 200;
  })) << child.err_text();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  auto health = client.get(tools::platform::Ctx(), url("/api/health-check"));
  EXPECT_EQ(nlohmann::json::parse(health->body), (nlohmann::json{{"version", "1.7.0.5"}, {"success", 1}}));
  auto metrics = client.get(tools::platform::Ctx(), url("/api/v1/metrics"));
  ASSERT_EQ(metrics->status, 200);
  EXPECT_EQ(nlohmann::json::parse(metrics->body)["cpu"], 0.0);
  // The tile proxy without a tile server configured: 502 with an empty body. Routes for users refuse a
  // caller without a token.
  auto tiles = client.get(tools::platform::Ctx(), url("/api/v1/tiles/1/2/3.png"));
  EXPECT_EQ(tiles->status, 502);
  EXPECT_EQ(tiles->body, "");
  auto video = client.get(tools::platform::Ctx(), url("/api/v1/embed-video/get"));
  EXPECT_EQ(video->status, 401);
  EXPECT_EQ(nlohmann::json::parse(video->body), (nlohmann::json{{"message", "Unauthorized"}, {"code", 0}}));
  // A token is checked by the manager, asked as module "dashboard"; the user gets the (empty) theme list.
  auto theme = client.Do(tools::platform::Ctx(), {"GET", url("/api/v1/theme"), {{"Authorization", "ann"}}, ""});
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->status, 200) << theme->body;
  EXPECT_EQ(nlohmann::json::parse(theme->body),
            (nlohmann::json{{"rows", nlohmann::json::array()}, {"total", 0}, {"users", nlohmann::json::object()}}));
  // The video look-up is served: an address of no known provider is 404.
  auto unknown = client.Do(
      tools::platform::Ctx(),
      {"GET", url("/api/v1/embed-video/get?url=https%3A%2F%2Fexample.com%2Fv"), {{"Authorization", "ann"}}, ""});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  ASSERT_FALSE(gateway.modules().empty());
  EXPECT_EQ(gateway.modules().front(), "dashboard");

  ASSERT_TRUE(eventually(20s, [&] { return !gateway.hellos().empty(); }));
  auto hello = gateway.hellos().front();
  EXPECT_EQ(hello["name"], "dashboard");
  EXPECT_EQ(hello["display_name"], "Dashboard");
  EXPECT_EQ(hello["service_type"], 1);
  EXPECT_EQ(hello["version"], "1.7.0.5");
  EXPECT_EQ(hello["role_model"]["groups"].size(), 3u);

  // The gateway records Hello before it answers: the stop waits until the child took the id.
  EXPECT_TRUE(eventually(10s, [&] { return child.err_text().find("service registry success") != std::string::npos; }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err_text();
  std::string err = child.err_text();
  auto at = [&](const std::string& s) { return err.find(s); };
  ASSERT_NE(at("stopping RabbitMQServer"), std::string::npos) << err;
  EXPECT_LT(at("stopping RabbitMQServer"), at("stopping HTTPServer"));
  EXPECT_LT(at("stopping HTTPServer"), at("stopping ServiceRegistry"));
  EXPECT_EQ(gateway.events(), (std::vector<std::string>{"hello", "goodbye 77"}));
  EXPECT_NE(tools::testing::slurp(dir.path() / "dashboard.log").find("Stopping HTTP server"), std::string::npos);
  // The system log records requests (not the health check), in JSON, under the instance of the moment.
  std::string system = tools::testing::slurp(dir.path() / "system.log");
  EXPECT_NE(system.find("/api/v1/tiles/1/2/3.png"), std::string::npos) << system;
  EXPECT_EQ(system.find("/api/health-check"), std::string::npos);
}

TEST_F(Cli, GatewayDownServesAndATakenPortEndsWithStatusOne) {
  tools::testing::Vhost vhost("kvt-dashboard");
  modules::testing::ManagerSide manager(vhost.url(), redis);
  serve_settings(vhost, "http://127.0.0.1:" + std::to_string(tools::testing::free_port()));
  {
    tools::testing::Child child(argv({"run", "--migrate"}), tools::testing::environment_without("KESTROVANE_", env),
                                dir.path());
    tools::http_client::Client client;
    ASSERT_TRUE(eventually(30s, [&] {
      auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
      return r && r->status == 200;
    })) << child.err_text();

    // A second process on the same port cannot serve: it stops with status 1.
    auto second = run({"run"});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE((second.out + second.err).find("cmd startHttpServer Start failed"), std::string::npos) << second.err;

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err_text();
    EXPECT_NE(child.err_text().find("cmd registerService BackoffRetry failed"), std::string::npos);
  }
}

// The payloads an image export parks: only signed-in users park one, within the configured bound; the
// renderer's browser fetches it back once without a token.
TEST_F(Cli, RendererPayloadsOnTheRunningService) {
  tools::testing::Vhost vhost("kvt-dashboard");
  modules::testing::ManagerSide manager(vhost.url(), redis);
  Gateway gateway;
  serve_settings(vhost, gateway.url());
  env["KESTROVANE_DASHBOARD_RENDERER_MAX_PAYLOADS"] = "1";
  tools::testing::Child child(argv({"run", "--migrate"}), tools::testing::environment_without("KESTROVANE_", env),
                              dir.path());
  tools::http_client::Client client;
  ASSERT_TRUE(eventually(30s, [&] {
    auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
    return r && r->status == 200;
  })) << child.err_text();
  auto park = [&](tools::http_client::Headers h) {
    h.set("Content-Type", "application/json");
    return client.Do(tools::platform::Ctx(),
                     {"POST", url("/api/v1/renderer/export-image/test"), h, R"({"payload": {"rows": [1, 2]}})"});
  };
  auto anonymous = park({});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto parked = park({{"Authorization", "ann"}});
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->status, 200) << parked->body;
  const auto answer = nlohmann::json::parse(parked->body);
  EXPECT_EQ(answer["id"], 0);
  const std::string key = answer["uuid"];
  // The store's bound is one payload: the next waits for room.
  auto full = park({{"Authorization", "ann"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503) << full->body;

  auto fetched = client.get(tools::platform::Ctx(), url("/api/v1/renderer/payload/" + key));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, R"({"rows":[1,2]})");
  auto again = client.get(tools::platform::Ctx(), url("/api/v1/renderer/payload/" + key));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  auto room = park({{"Authorization", "ann"}});
  ASSERT_TRUE(room);
  EXPECT_EQ(room->status, 200);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err_text();
}

TEST_F(Cli, SchemaCheckBeforeRun) {
  tools::testing::Vhost vhost("kvt-dashboard");
  modules::testing::ManagerSide manager(vhost.url(), redis);
  Gateway gateway;
  serve_settings(vhost, gateway.url());
  auto refused = run({"run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Migrations not fulfilled, use flag --force to start anyway"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("found not completed forthcoming migrations, consider migrating"), std::string::npos);
  EXPECT_EQ(refused.err.find("Starting HTTP server"), std::string::npos);
  EXPECT_TRUE(gateway.events().empty());

  // migrate, then a downgrade, neither of which asks the gateway; the log goes to standard error and the file.
  // (The downgrade keeps the mirror tables: a forced start still resynchronises them before it serves.)
  // The migration that marks every mirrored filter stale also drops the filter mirror's status.
  ASSERT_TRUE(redis.client()->set(tools::platform::Ctx(), "sync:epoch:dashboards:filter", "-1"));
  ASSERT_TRUE(redis.client()->set(tools::platform::Ctx(), "sync:epoch:dashboards:column", "-1"));
  auto up = run({"migrate"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(redis.client()->get(tools::platform::Ctx(), "sync:epoch:dashboards:filter").value_or("?"), std::nullopt);
  EXPECT_EQ(redis.client()->get(tools::platform::Ctx(), "sync:epoch:dashboards:column").value_or("?"), "-1");
  auto down = run({"migrate", "--downgrade", "1.5.0.5"});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(gateway.events().empty());
  auto conn = pg.connect();
  auto v = conn->query_row(tools::platform::Ctx(), "SELECT version FROM version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>("version").value_or(""), "1.5.0.5");

  tools::testing::Child child(argv({"run", "--force"}), tools::testing::environment_without("KESTROVANE_", env),
                              dir.path());
  tools::http_client::Client client;
  ASSERT_TRUE(eventually(30s, [&] {
    auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
    return r && r->status == 200;
  })) << child.err_text();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  std::string err = child.err_text();
  EXPECT_NE(err.find("found not completed forthcoming migrations, consider migrating"), std::string::npos) << err;
  EXPECT_NE(err.find("Force start, you must repair database and restart internal in standard mode"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace dashboard::cmd
