// The logkeeper executable as a child process: migrate, downgrade, the schema check of run, echo and
// the order of the stop on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "logkeeper/cmd/test_support.hpp"

namespace logkeeper::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Cli : ::testing::Test {
  Cli() {
    env["KESTROVANE_LOGKEEPER_DATABASE_DSN"] = pg.url();
    env["KESTROVANE_LOGKEEPER_REPOSITORY_PATH"] = (dir.path() / "repo").string();
    env["KESTROVANE_LOGKEEPER_DISCOVERY_URL"] = peers.url();
  }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {tools::testing::built_binary("logkeeper").string(), "--config",
                                    (dir.path() / "none.json").string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::unique_ptr<tools::testing::Child> spawn(const std::vector<std::string>& args) {
    return std::make_unique<tools::testing::Child>(argv(args), tools::testing::environment_without("KESTROVANE_", env),
                                                   dir.path());
  }
  int run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
    auto e =
        tools::testing::run_to_end(argv(args), tools::testing::environment_without("KESTROVANE_", env), dir.path());
    if (out) *out = e.out;
    if (err) *err = e.err;
    return e.status;
  }
  std::int64_t count(const std::string& sql) {
    auto c = pg.connect();
    auto r = c->query_row(::tools::testing::test_ctx(), sql);
    return r ? *r->get<std::int64_t>("n") : -1;
  }

  tools::testing::PgDatabase pg;
  tools::testing::TempDir dir;
  testing::Peers peers;
  std::map<std::string, std::string> env;
};

TEST_F(Cli, MigrateAndDowngrade) {
  std::string out, err;
  ASSERT_EQ(run({"migrate"}, &out, &err), 0) << out << err;
  EXPECT_EQ(count("SELECT count(*) AS n FROM action_translate"), 51);
  EXPECT_EQ(count("SELECT count(*) AS n FROM migrations WHERE state = 'success'"), 5);
  ASSERT_EQ(run({"migrate", "--downgrade", "1.0.0.2"}, &out, &err), 0) << out << err;
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'action_translate'"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'view_logging' "
                  "AND column_name = 'initiator'"),
            1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'logging'"), 1);
  EXPECT_EQ(run({"frobnicate"}), 1);
}

TEST_F(Cli, EchoMasksSecrets) {
  env["KESTROVANE_LOGKEEPER_MODULE_TOKEN"] = "module-secret-value";
  env["KESTROVANE_LOGKEEPER_RABBIT_MQ_PASSWORD"] = "broker-secret-value";
  env["KESTROVANE_LOGKEEPER_DATABASE_DSN"] = "postgres://lk:db-secret-value@127.0.0.1:5432/logkeeper";
  for (std::string format : {"env", "yaml", "json", "xml"}) {
    std::string out;
    ASSERT_EQ(run({"echo", "--format", format}, &out), 0);
    EXPECT_NE(out.find("ENV prefix: kestrovane_logkeeper \nDefault config path: "
                       "/etc/kestrovane/platform/service/logkeeper/config.json\n"),
              std::string::npos)
        << out;
    for (const char* secret : {"module-secret-value", "broker-secret-value", "db-secret-value"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << format << ": " << out;
    }
    EXPECT_NE(out.find("127.0.0.1:5432/logkeeper"), std::string::npos) << format;
  }
  std::string out;
  run({"echo", "--format", "env"}, &out);
  EXPECT_NE(out.find("KESTROVANE_LOGKEEPER_HTTP_PORT=6004"), std::string::npos) << out;
  run({"echo", "--format", "xml"}, &out);
  EXPECT_NE(out.find("    \"http\": {"), std::string::npos) << out;  // indented JSON
}

TEST_F(Cli, SchemaCheckAndOrderedStop) {
  auto& broker = testing::OwnBroker::instance();
  testing::Vhost vhost;
  env["KESTROVANE_LOGKEEPER_RABBIT_MQ_USER"] = "guest";
  env["KESTROVANE_LOGKEEPER_RABBIT_MQ_PASSWORD"] = "guest";
  env["KESTROVANE_LOGKEEPER_RABBIT_MQ_PORT"] = std::to_string(broker.port());
  env["KESTROVANE_LOGKEEPER_RABBIT_MQ_VHOST"] = vhost.name;
  int port = testing::free_port();
  env["KESTROVANE_LOGKEEPER_HTTP_PORT"] = std::to_string(port);

  tools::testing::RedisDb redis;
  env["KESTROVANE_LOGKEEPER_REDIS_PORT"] = std::to_string(redis.port());
  env["KESTROVANE_LOGKEEPER_REDIS_DB"] = std::to_string(redis.index());
  testing::ManagerUsers manager(vhost.url());
  manager.add(1, "Ivan", "Petrovich", "Sidorov");

  std::string out, err;
  EXPECT_EQ(run({"run"}, &out, &err), 1);
  EXPECT_NE(err.find("Migrations not fulfilled, use flag --force to start anyway"), std::string::npos) << err;
  // No log line carries the broker password of the URL.
  EXPECT_EQ((out + err).find("guest@"), std::string::npos);

  // A schema one migration short: refused without the flag, served with it (the users mirror's table is
  // there from the first migration on).
  ASSERT_EQ(run({"migrate"}), 0);
  ASSERT_EQ(run({"migrate", "--downgrade", "1.0.0.3"}), 0);

  auto child = spawn({"run", "--force"});
  tools::http_client::Client client;
  bool up = tools::rabbitmq::testing::eventually(30s, [&] {
    auto r = client.get(tools::platform::Ctx(), fmt::format("http://127.0.0.1:{}/api/health-check", port));
    return r && r->status == 200;
  });
  ASSERT_TRUE(up) << child->err_text();
  ASSERT_TRUE(tools::rabbitmq::testing::eventually(10s, [&] { return !peers.events().empty(); }));
  // The users mirror of the running process: resynchronised at the start, then kept by events.
  EXPECT_TRUE(tools::rabbitmq::testing::eventually(20s, [&] {
    return count("SELECT count(*) AS n FROM app_users_read_only WHERE id = 1 AND last_name = 'Sidorov'") == 1;
  }));
  manager.add(2, "Anna", std::nullopt, "Ivanova");
  EXPECT_TRUE(tools::rabbitmq::testing::eventually(
      20s, [&] { return count("SELECT count(*) AS n FROM app_users_read_only WHERE id = 2") == 1; }));
  // The peer records Hello before it answers: the stop waits until the child took the id.
  EXPECT_TRUE(tools::rabbitmq::testing::eventually(
      10s, [&] { return child->err_text().find("service registry success") != std::string::npos; }));
  child->signal(SIGTERM);
  int status = child->wait();
  err = child->err_text();
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("Force start, you must repair database and restart app in standard mode"), std::string::npos);
  auto at = [&](const std::string& s) { return err.find(s); };
  ASSERT_NE(at("stopping ServiceRegistry"), std::string::npos) << err;
  EXPECT_LT(at("stopping ServiceRegistry"), at("stopping RabbitMQServer"));
  EXPECT_LT(at("stopping RabbitMQServer"), at("stopping HTTPServer"));
  EXPECT_EQ(peers.events(), (std::vector<std::string>{"hello", "goodbye 77"}));
  // The service's own log lies in the repository as service "logkeeper".
  EXPECT_NE(tools::testing::slurp(dir.path() / "repo" / "logkeeper" / "logkeeper.log").find("stopping HTTPServer"),
            std::string::npos);
}

}  // namespace
}  // namespace logkeeper::cmd
