// Runs the gateway executable: echo, migrate, and run against the test servers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path gateway_binary() {
  fs::path p = fs::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / "gateway";
  return {};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Child {
  pid_t pid = 0;
  fs::path out, err;
  int status = -1;
  // Waits up to the bound; kills the child when it overruns.
  bool wait(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        status = 128 + SIGKILL;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
  }
  std::string stdout_text() const { return slurp(out); }
  std::string stderr_text() const { return slurp(err); }
};

class GatewayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kv-gateway-cli-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::map<std::string, std::string> env() const {
    return {{"KESTROVANE_GATEWAY_DATABASE_DSN", pg.dsn()},
            {"KESTROVANE_GATEWAY_LOG_PATH", (dir / "logs" / "gateway.log").string()},
            {"KESTROVANE_GATEWAY_RABBIT_MQ_PORT", std::to_string(tools::testing::rabbit_port())},
            {"KESTROVANE_GATEWAY_RABBIT_MQ_USER", "guest"},
            {"KESTROVANE_GATEWAY_RABBIT_MQ_PASSWORD", "guest"},
            {"KESTROVANE_GATEWAY_HTTP_PORT", std::to_string(port)},
            {"PATH", "/usr/bin:/bin"}};
  }

  Child start(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : e) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = gateway_binary().string();
    std::string missing = (dir / "none.json").string();
    args.insert(args.begin(), {"--config", missing});
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    c.out = dir / ("out" + std::to_string(runs));
    c.err = dir / ("err" + std::to_string(runs++));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return c;
  }

  Child run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto c = start(std::move(args), std::move(extra));
    EXPECT_TRUE(c.wait(30s)) << "did not finish";
    return c;
  }

  // Waits until the served gateway answers its list route.
  bool serving() {
    tools::http_client::Client http;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = http.get(tools::platform::Ctx(),
                        "http://127.0.0.1:" + std::to_string(port) + "/proxy/gateway/api/v1/discovery");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string own_row(const char* col) {
    auto c = pg.connect();
    auto row = c->query_row(::tools::testing::test_ctx(),
                            std::string("SELECT ") + col + "::text AS v FROM service WHERE name = 'gateway'");
    return row ? row->get<std::string>("v").value_or("") : "";
  }

  bool has_column(const std::string& col) {
    auto c = pg.connect();
    auto rs =
        c->query(::tools::testing::test_ctx(),
                 "SELECT 1 FROM information_schema.columns WHERE table_name = 'service' AND column_name = ?", {col});
    return rs && !rs->rows.empty();
  }

  tools::testing::PgDatabase pg;
  fs::path dir;
  int port = tools::testing::free_port();
  int runs = 0;
};

TEST_F(GatewayCli, EchoMasksSecrets) {
  std::map<std::string, std::string> secrets{
      {"KESTROVANE_GATEWAY_SHARED_SECRET_KEY", "s3cr3t-module"},
      {"KESTROVANE_GATEWAY_RABBIT_MQ_PASSWORD", "br0ker-pw"},
      {"KESTROVANE_GATEWAY_DATABASE_DSN", "postgres://gw:db-pw-9@127.0.0.1:5432/gateway"}};
  for (std::string format : {"env", "yaml", "json"}) {
    auto c = run({"echo", "--format", format}, secrets);
    ASSERT_EQ(c.status, 0) << c.stderr_text();
    auto out = c.stdout_text();
    EXPECT_NE(
        out.find(
            "ENV prefix: kestrovane_gateway \nDefault config path: /etc/kestrovane/platform/gateway/config.json\n"),
        std::string::npos)
        << out;
    for (const char* s : {"s3cr3t-module", "br0ker-pw", "db-pw-9"})
      EXPECT_EQ(out.find(s), std::string::npos) << format << s;
    EXPECT_NE(out.find("127.0.0.1:5432/gateway"), std::string::npos) << "only the password of the URL is masked";
    if (format == "env") {
      EXPECT_NE(out.find("KESTROVANE_GATEWAY_HTTP_BODY_LIMIT=262144000"), std::string::npos);
    }
  }
}

TEST_F(GatewayCli, MigrateDownUndoesOnlyTheLaterMigration) {
  auto up = run({"migrate"});
  ASSERT_EQ(up.status, 0) << up.stderr_text();
  EXPECT_TRUE(has_column("display_name"));
  auto down = run({"migrate", "--down", "--version", "1.0.0.1"});
  ASSERT_EQ(down.status, 0) << down.stderr_text();
  EXPECT_FALSE(has_column("display_name"));
  EXPECT_TRUE(has_column("role_model"));
  EXPECT_TRUE(has_column("log_file_request_path"));
}

TEST_F(GatewayCli, RunChecksTheSchemaAndKeepsItsIdAcrossRestarts) {
  auto refused = run({"run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.stderr_text().find("checkDB failed"), std::string::npos) << refused.stderr_text();
  EXPECT_NE(refused.stderr_text().find("Migrations not fulfilled, use flag --force to start anyway"),
            std::string::npos);

  // 1.0.0.2 not recorded as applied, though its column is there: incomplete, yet usable.
  ASSERT_EQ(run({"migrate", "--version", "1.0.0.1"}).status, 0);
  ASSERT_TRUE(
      pg.connect()->exec(::tools::testing::test_ctx(), "ALTER TABLE service ADD COLUMN display_name TEXT DEFAULT ''"));
  auto forced = start({"run", "--force"});
  EXPECT_TRUE(serving()) << forced.stderr_text();
  kill(forced.pid, SIGTERM);
  ASSERT_TRUE(forced.wait(30s));
  EXPECT_EQ(forced.status, 0) << forced.stderr_text();
  EXPECT_NE(forced.stderr_text().find("Force start, you must repair database and restart app-api in standard mode"),
            std::string::npos);

  auto first = start({"run", "--migrate"});
  ASSERT_TRUE(serving()) << first.stderr_text();
  auto id = own_row("id");
  auto stamp = own_row("update_date");
  kill(first.pid, SIGTERM);
  ASSERT_TRUE(first.wait(30s));
  auto second = start({"run"});
  ASSERT_TRUE(serving()) << second.stderr_text();
  EXPECT_EQ(own_row("id"), id);
  EXPECT_NE(own_row("update_date"), stamp);
  EXPECT_EQ(own_row("version"), "1.4.0");
  kill(second.pid, SIGTERM);
  ASSERT_TRUE(second.wait(30s));
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(slurp(dir / "logs" / "gateway.log").find("HTTP server listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << "lines also go to the log file";
}

TEST_F(GatewayCli, RunNeedsTheBrokerButMigrateDoesNot) {
  std::map<std::string, std::string> no_broker{{"KESTROVANE_GATEWAY_RABBIT_MQ_PORT", "1"}};
  ASSERT_EQ(run({"migrate"}, no_broker).status, 0);
  auto c = run({"run"}, no_broker);
  EXPECT_NE(c.status, 0);
  EXPECT_NE(c.stderr_text().find("di provideRabbit Dial failed"), std::string::npos) << c.stderr_text();
}

}  // namespace
