// The notifications executable as a child process: echo with its secrets masked, migrate, an unknown
// command, and run against the stand-ins of its peers (schema check, stop order, a stop while the
// registration is still retried).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "services/notifications/cmd/test_peers.hpp"
#include "services/notifications/internal/migrations/migrations.hpp"

namespace {

namespace fs = std::filesystem;

fs::path binary() {
  fs::path p = fs::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / "notifications";
  }
  return {};
}

std::string run(const std::string& env_and_args, int* status = nullptr) {
  std::string cmd = "env -u KESTROVANE_NOTIFICATIONS_DATABASE_DSN " + env_and_args + " 2>&1; echo \"rc=$?\"";
  std::string out = tools::rabbitmq::testing::run(cmd);
  auto at = out.rfind("rc=");
  if (status) *status = at == std::string::npos ? -1 : std::stoi(out.substr(at + 3));
  return out;
}

TEST(NotificationsCli, EchoMasksSecretsMigrateAndUnknownCommand) {
  tools::testing::TempDir dir;
  std::string bin = binary().string() + " --config " + (dir.path() / "none.yaml").string();
  std::string env =
      "KESTROVANE_NOTIFICATIONS_ACCESS_SHARED_SECRET_KEY=module-secret-value "
      "KESTROVANE_NOTIFICATIONS_RABBIT_MQ_PASSWORD=broker-secret-value "
      "KESTROVANE_NOTIFICATIONS_DATABASE_DSN=postgres://n:db-secret-value@127.0.0.1:5432/notif ";
  for (std::string format : {"env", "yaml", "json"}) {
    int status = 0;
    auto out = run(env + bin + " echo --format " + format, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ENV prefix: KESTROVANE_NOTIFICATIONS \nDefault config path: "
                       "/etc/kestrovane/platform/service/notifications/config.json\n"),
              std::string::npos)
        << out;
    for (const char* secret : {"module-secret-value", "broker-secret-value", "db-secret-value"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << format << ": " << out;
    }
  }
  EXPECT_NE(run(env + bin + " echo --format env").find("KESTROVANE_NOTIFICATIONS_HTTP_PORT=9606"), std::string::npos);

  tools::testing::PgDatabase pg;
  int status = -1;
  auto out = run("KESTROVANE_NOTIFICATIONS_LOG_PATH=" + (dir.path() / "n.log").string() +
                     " KESTROVANE_NOTIFICATIONS_DATABASE_DSN='" + pg.dsn() + "' " + bin + " migrate",
                 &status);
  EXPECT_EQ(status, 0) << out;
  auto c = pg.connect();
  auto r = c->query_row(::tools::testing::test_ctx(),
                        "SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'user_notification' "
                        "AND column_name = 'event_level'");
  EXPECT_EQ(*r->get<std::int64_t>("n"), 1);
  run(bin + " frobnicate", &status);
  EXPECT_NE(status, 0);
}

// `run` as a child process on an incomplete schema: it only warns, with and without --force; a SIGTERM stops
// the consumer, then HTTP, then deregisters together with the WebSocket disconnect; a stop while the
// registration is refused and retried sends no Goodbye.
struct NotificationsRun : ::testing::Test {
  NotificationsRun() {
    {
      auto c = pg.connect();
      auto r = services::notifications::internal::migrations::new_runner(*c, "1.0.0.1", [](const std::string&) {});
      EXPECT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
      EXPECT_TRUE(c->exec_script(::tools::testing::test_ctx(), "DELETE FROM migrations WHERE version = '1.0.0.1'"));
    }
    env = {{"KESTROVANE_NOTIFICATIONS_DATABASE_DSN", pg.dsn()},
           {"KESTROVANE_NOTIFICATIONS_LOG_PATH", (dir.path() / "n.log").string()},
           {"KESTROVANE_NOTIFICATIONS_HTTP_PORT", std::to_string(port)},
           {"KESTROVANE_NOTIFICATIONS_DISCOVERY_URL", peers.url() + "/"},
           {"KESTROVANE_NOTIFICATIONS_ACCESS_SHARED_SECRET_KEY", peers.secret},
           {"KESTROVANE_NOTIFICATIONS_RABBIT_MQ_USER", "guest"},
           {"KESTROVANE_NOTIFICATIONS_RABBIT_MQ_PASSWORD", "guest"},
           {"KESTROVANE_NOTIFICATIONS_RABBIT_MQ_PORT", std::to_string(tools::testing::OwnBroker::instance().port())},
           {"KESTROVANE_NOTIFICATIONS_RABBIT_MQ_VHOST", vhost.name}};
  }
  std::unique_ptr<tools::testing::Child> spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {tools::testing::built_binary("notifications").string(), "--config",
                               (dir.path() / "none.json").string()});
    return std::make_unique<tools::testing::Child>(args, tools::testing::environment_without("KESTROVANE_", env),
                                                   dir.path());
  }
  bool serving() {
    auto r = client.get(tools::platform::Ctx(), "http://127.0.0.1:" + std::to_string(port) + "/api/health-check");
    return r && r->status == 200;
  }
  // SIGTERM, status 0, and the whole output (standard error and the log file).
  std::string stop(tools::testing::Child& c) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.err_text();
    return c.out_text() + c.err_text();
  }

  tools::testing::PgDatabase pg;
  tools::testing::TempDir dir;
  tools::testing::Vhost vhost;
  services::notifications::cmd::testing::Peers peers;
  int port = tools::testing::free_port();
  std::map<std::string, std::string> env;
  tools::http_client::Client client;
};

TEST_F(NotificationsRun, IncompleteSchemaWarnsAndStopsInOrder) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no flag");
    auto child = spawn(force ? std::vector<std::string>{"run", "--force"} : std::vector<std::string>{"run"});
    ASSERT_TRUE(tools::rabbitmq::testing::eventually(std::chrono::seconds(30), [&] { return serving(); }))
        << child->err_text();
    ASSERT_TRUE(tools::rabbitmq::testing::eventually(std::chrono::seconds(10), [&] {
      // The peer records Hello before it answers: stopping before the child took the id would send no Goodbye.
      return peers.events().size() == (force ? 3u : 1u) && peers.module_dials() >= (force ? 2 : 1) &&
             (child->out_text() + child->err_text()).find("service registry success") != std::string::npos;
    })) << child->err_text();
    auto text = stop(*child);
    if (force) {
      EXPECT_NE(text.find("Force start, you must repair database and restart app in standard mode"), std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("Migrations not fulfilled, use flag --force to start anyway"), std::string::npos) << text;
    }
    auto at = [&](const std::string& s) { return text.find(s); };
    ASSERT_NE(at("stopping RabbitMQServer"), std::string::npos) << text;
    EXPECT_LT(at("stopping RabbitMQServer"), at("stopping HTTPServer"));
    EXPECT_LT(at("stopping HTTPServer"), at("stopping ServiceRegistry and WSClient"));
    EXPECT_EQ(peers.events().back(), "goodbye 55");
    EXPECT_FALSE(serving());
  }
}

TEST_F(NotificationsRun, StopDuringRegistrationRetriesSendsNoGoodbye) {
  peers.set_refuse_registration(true);
  auto child = spawn({"run"});
  ASSERT_TRUE(tools::rabbitmq::testing::eventually(std::chrono::seconds(30), [&] {
    return peers.events().size() >= 2;
  })) << child->err_text();
  stop(*child);
  for (const auto& e : peers.events()) EXPECT_EQ(e, "hello");
}

}  // namespace
