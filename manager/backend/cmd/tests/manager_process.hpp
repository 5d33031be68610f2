#pragma once
// A manager run by a test as its own process, in a folder of its own:
//
//   auto env = manager::cmd::testing::run_env(dir, db.dsn(), port, {{"KESTROVANE_CORE_REDIS_DB", "3"}});
//   manager::cmd::testing::ManagerProcess m(dir, {"--config", (dir / "none.json").string(), "run", "--migrate"}, env);
//   ASSERT_TRUE(m.wait_ready(port)) << m.err();
//   m.signal(SIGTERM);
//   EXPECT_EQ(m.wait(), 0);
//
// A manager over databases of its own (a benchmark's): OwnManager m; if (!m.process.wait_ready(m.port)) ...
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace manager::cmd::testing {

// The environment of `manager run` in dir: the metadata database, the shared Redis and broker, the HTTP port,
// a discovery address nobody answers, and log files, storage and sockets under dir. Entries of extra are added
// or replace these (a test that logs in gives Redis database indexes of its own there).
inline std::map<std::string, std::string> run_env(const std::filesystem::path& dir, const std::string& dsn,
                                                  int http_port, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = {
      {"KESTROVANE_CORE_STRUCT_DB_DSN", dsn},
      {"KESTROVANE_CORE_REDIS_PORT", std::to_string(::tools::testing::redis_port())},
      {"KESTROVANE_CORE_RABBIT_MQ_PORT", std::to_string(::tools::testing::rabbit_port())},
      {"KESTROVANE_CORE_RABBIT_MQ_USER", "guest"},
      {"KESTROVANE_CORE_RABBIT_MQ_PASSWORD", "guest"},
      {"KESTROVANE_CORE_HTTP_PORT", std::to_string(http_port)},
      {"KESTROVANE_CORE_DISCOVERY_ADDRESS", "http://127.0.0.1:" + std::to_string(::tools::testing::free_port())},
      {"KESTROVANE_CORE_LOG_FILE", (dir / "manager.log").string()},
      {"KESTROVANE_CORE_SYSTEM_LOG_FILE", (dir / "system.log").string()},
      {"KESTROVANE_CORE_STORAGE_PATH", (dir / "storage").string()},
      {"KESTROVANE_CORE_TMP_STORAGE_PATH", (dir / "storage/tmp").string()},
      {"KESTROVANE_CORE_PLUGINS_PATH", (dir / "plugins").string()},
      {"KESTROVANE_CORE_PLUGIN_SOCKET_PATH", (dir / "sock/").string()},
      {"KESTROVANE_CORE_RPC_SOCKET_PATH", (dir / "sock/").string()},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// run_env as NAME=VALUE entries (the form tools::process and tools::testing::Child take).
inline std::vector<std::string> run_env_strings(const std::filesystem::path& dir, const std::string& dsn, int http_port,
                                                const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> out;
  for (const auto& [k, v] : run_env(dir, dsn, http_port, extra)) out.push_back(k + "=" + v);
  return out;
}

// build/bin/manager with args, exactly env (plus PATH and HOME when absent), running in dir with its standard
// output and error in files there. Killed when still running at the end of the test.
class ManagerProcess {
 public:
  ManagerProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env)
      : child_(argv(std::move(args)), environment(std::move(env), dir), dir, dir) {}

  void signal(int sig) { child_.signal(sig); }
  // The process id (for benchmarks that read its resident size).
  pid_t pid() const { return child_.pid(); }
  // The exit status, or -1 when it did not end within the bound (it keeps running).
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(40)) { return child_.wait_for(bound).value_or(-1); }
  bool running() { return !child_.wait_for(std::chrono::milliseconds(0)).has_value(); }
  std::string out() const { return child_.out_text(); }
  std::string err() const { return child_.err_text(); }

  // GET url until it answers, the process ends or the bound passes.
  std::optional<::tools::http_client::Response> wait_http(const std::string& url,
                                                          std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    ::tools::http_client::ClientSettings s;
    s.timeout = std::chrono::seconds(2);
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    ::tools::http_client::Client client(s);
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end && running();) {
      if (auto r = client.get(::tools::platform::Ctx(), url)) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // The health check on the port answers 200 within the bound.
  bool wait_ready(int port, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto r = wait_http("http://127.0.0.1:" + std::to_string(port) + "/api/health-check", bound);
    return r && r->status == 200;
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), ::tools::testing::built_binary("manager").string());
    return args;
  }
  static std::vector<std::string> environment(std::map<std::string, std::string> env,
                                              const std::filesystem::path& dir) {
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("HOME", dir.string());
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  ::tools::testing::Child child_;
};

// A manager over stores of its own: a fresh metadata database, two Redis databases (general, tokens), a
// folder with an empty plug-in folder and the SQLite cache file `dataset.db`, and a free port; started at once
// with `run --migrate` (wait for it with `process.wait_ready(port)`).
struct OwnManager {
  ::tools::testing::PgDatabase meta;
  ::tools::testing::RedisDb general, tokens;
  ::tools::testing::TempDir dir;
  const int port = ::tools::testing::free_port();
  ManagerProcess process{dir.path(), {"--config", (dir.path() / "none.json").string(), "run", "--migrate"}, env()};

 private:
  std::map<std::string, std::string> env() const {
    const std::filesystem::path d = dir.path();
    std::filesystem::create_directories(d / "plugins");
    return run_env(d, meta.dsn(), port,
                   {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                    {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
                    {"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
                    {"KESTROVANE_CORE_CACHE_DSN", (d / "dataset.db").string()}});
  }
};

}  // namespace manager::cmd::testing
