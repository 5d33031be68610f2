// The plug-in registration of `manager migrate` and the plug-in check of `manager run`, with the real SQL
// plug-in executables, a broken one and a file that is not executable in plugins_path; then the plug-in
// list of the HTTP API.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using manager::cmd::testing::manager_binary;

using ::tools::testing::free_port;

// Follows plug-in executables from files in a folder to rows of `plugin_ref`, then to running
// plug-ins and HTTP answers. `migrate` and `run` get the same environment from the fixture, so the
// second works on what the first registered, and the test reads the table after each stage. The
// running manager changes state in its own time, so the test polls with `eventually`, which tries
// every 50 ms and once more after the limit; a condition that turns true during the last sleep
// still counts, and a limit of zero still tests once.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Prepares a plug-in folder with four files, of which two are real plug-ins, one is a script that
// fails at once and one cannot be executed. The stores belong to the fixture, so the rows seen by
// the test come from its own manager runs.
class PluginRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-manager-plugins-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "plugins");
    // The plug-in executables are expected beside the manager binary; copy_file throws when one is
    // absent, which fails the test in SetUp.
    const fs::path bin = manager_binary().parent_path();
    for (const char* p : {"postgres-source", "mysql-source"}) fs::copy_file(bin / p, dir_ / "plugins" / p);
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before its permissions change and before anything runs it.
    std::ofstream(dir_ / "plugins" / "broken") << "#!/bin/sh\necho starting; exit 1\n";
    fs::permissions(dir_ / "plugins" / "broken", fs::perms::owner_all);
    std::ofstream(dir_ / "plugins" / "readme.txt") << "not a program\n";
    fs::permissions(dir_ / "plugins" / "readme.txt", fs::perms::owner_read | fs::perms::owner_write);
    // Chosen once and kept, because the environment of the manager and the URLs of the requests
    // must name the same port.
    http_port_ = free_port();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The RPC socket path given here replaces the one from run_env, which puts it in the same folder
  // as the plug-in sockets.
  std::vector<std::string> env() const {
    return manager::cmd::testing::run_env_strings(dir_, db_.dsn(), http_port_,
                                                  {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general_.index())},
                                                   {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())},
                                                   {"KESTROVANE_CORE_CACHE_DSN", (dir_ / "cache.db").string()},
                                                   {"KESTROVANE_CORE_RPC_SOCKET_PATH", (dir_ / "rpc/").string()},
                                                   {"PATH", "/usr/bin:/bin"},
                                                   {"HOME", dir_.string()}});
  }
  // Leaves out the program name: the migrate call puts it in front itself, while the process Spec
  // for `run` carries it in its path field.
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"--config", (dir_ / "none.json").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Maps a plug-in name to "version|types|names" and its status, and queries afresh on each call,
  // so it can be polled.
  std::map<std::string, std::pair<std::string, bool>> rows() {
    std::map<std::string, std::pair<std::string, bool>> out;
    auto rs = conn_->query(::tools::testing::test_ctx(),
                           "SELECT name, version, types, names, status FROM plugin_ref ORDER BY name");
    EXPECT_TRUE(rs);
    for (const auto& r : rs->rows) {
      out[*r.get<std::string>("name")] = {
          *r.get<std::string>("version") + "|" + *r.get<std::string>("types") + "|" + *r.get<std::string>("names"),
          *r.get<bool>("status")};
    }
    return out;
  }

  ::tools::testing::PgDatabase db_;
  // Sessions in Redis databases of this test's own, so no other test's clean-up removes them.
  ::tools::testing::RedisDb general_, tokens_;
  // Must stay below db_: members are initialised in declaration order and destroyed in reverse, so
  // the connection opens after the database exists and closes before it goes.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_ = db_.connect();
  fs::path dir_;
  int http_port_ = 0;
};

TEST_F(PluginRegistry, MigrateRegistersWorkingPluginsAndRunStartsThem) {
  fs::path out = dir_ / ".out", err = dir_ / ".err";
  std::vector<std::string> cmd = args({"migrate"});
  cmd.insert(cmd.begin(), manager_binary().string());
  auto done = manager::cmd::testing::run_child(cmd, env(), out, err);
  ASSERT_EQ(done.status, 0) << done.out << done.err;

  auto registered = rows();
  // Two rows from four files: the files that fail to load are reported on standard error but do
  // not make the command fail.
  ASSERT_EQ(registered.size(), 2u) << done.err;
  // Cuts off everything before the first '|', so a new plug-in version does not break the
  // comparison.
  EXPECT_EQ(registered["mysql-source"].first.substr(registered["mysql-source"].first.find('|')), "|0|MySQL, MySQL");
  EXPECT_NE(registered["postgres-source"].first.find("|0|"), std::string::npos);
  EXPECT_FALSE(registered["mysql-source"].second);  // stopped again after the registration
  EXPECT_FALSE(registered["postgres-source"].second);
  for (const char* bad : {"broken", "readme.txt"}) {
    EXPECT_NE(done.err.find(std::string("[initPlugins] Plugin loading error") + bad), std::string::npos) << done.err;
    EXPECT_NE(done.err.find(std::string("Plugin run info handler error") + bad), std::string::npos) << done.err;
  }
  EXPECT_EQ(::tools::process::live_children(), 0u);
  // every plug-in process of the registration has ended
  EXPECT_TRUE(fs::is_empty(dir_ / "sock") || !fs::exists(dir_ / "sock" / "p-mysql-source.pid"));

  // run: the check starts each registered plug-in
  std::mutex m;
  std::string lines;
  std::vector<std::string> extra = env();
  ::tools::process::Spec spec{.path = manager_binary().string(), .args = args({"run"})};
  spec.env = extra;
  // The callback gets only a view of the text, so it copies it into lines, under the lock that the
  // search near the end takes as well.
  spec.output = [&](std::string_view l) {
    std::lock_guard g(m);
    lines.append(l).append("\n");
  };
  auto run = ::tools::process::Process::start(spec);
  ASSERT_TRUE(run);
  ASSERT_TRUE(eventually([&] {
    auto r = rows();
    // A name without a row yields a default pair with false, so a missing plug-in counts as not
    // started yet and polling goes on.
    return r["mysql-source"].second && r["postgres-source"].second;
  })) << lines;

  ::tools::http_client::Client http;
  const std::string base = "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1";
  std::optional<::tools::http_client::Response> login;
  // Started plug-ins do not prove that the HTTP port answers, so a failed connection or another
  // status just leads to the next attempt.
  ASSERT_TRUE(eventually([&] {
    auto r = http.send_json(::tools::platform::Ctx(), "POST", base + "/auth/api/login",
                            {{"username", "admin"}, {"password", "pxt580"}});
    if (r && r->status == 200) login = *r;
    return login.has_value();
  })) << lines;
  const std::string token = nlohmann::json::parse(login->body)["access_token"];
  auto list = http.get(::tools::platform::Ctx(), base + "/plugin", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  auto j = nlohmann::json::parse(list->body);
  EXPECT_EQ(j["total"], 2);
  // A set, so the order of the rows in the answer does not matter.
  std::set<std::string> names;
  for (const auto& r : j["rows"]) names.insert(r["sys_name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"mysql-source", "postgres-source"}));
  auto one =
      http.get(::tools::platform::Ctx(), base + "/plugin/postgres-source", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(nlohmann::json::parse(one->body)["row"]["sys_name"], "postgres-source");
  // a file of plugins_path that is not registered is never started
  for (const char* name : {"broken", "no-such-plugin"}) {
    // One name is a file in the folder without a row, the other exists nowhere; both get the same
    // status.
    auto missing = http.get(::tools::platform::Ctx(), base + "/plugin/" + name, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500) << name;
  }
  {
    std::lock_guard g(m);
    // Checked after the request for "broken", which would have been an occasion to start it.
    EXPECT_EQ(lines.find("[plugin - broken]"), std::string::npos) << lines;
  }

  ASSERT_TRUE((*run)->kill(SIGTERM));
  auto end = (*run)->wait_for(40s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << lines;
  // Read only once the process has ended, since the statuses are reset while it shuts down.
  auto after = rows();
  EXPECT_FALSE(after["mysql-source"].second);
  EXPECT_FALSE(after["postgres-source"].second);
}

}  // namespace
