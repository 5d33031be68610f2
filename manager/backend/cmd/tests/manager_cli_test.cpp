// Runs the manager executable with a chosen environment, working folder and arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/backend/cmd/tests/cli_support.hpp"
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace fs = std::filesystem;

namespace {

using manager::cmd::testing::manager_binary;
using manager::cmd::testing::slurp;

// build/bin/manager of the build folder this test was built in.

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs with only the given variables (plus PATH and HOME); gives up after 20 s.
Outcome run_manager(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::string> env) {
  fs::path bin = manager_binary();
  EXPECT_TRUE(fs::exists(bin)) << "manager executable not built: " << bin;
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("HOME", cwd.string());
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin_s = bin.string();
  argv.push_back(bin_s.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  fs::path out_p = cwd / ".stdout", err_p = cwd / ".stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin_s.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return o;
  }
  int ws = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "manager did not finish within 20 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = slurp(out_p);
  o.err = slurp(err_p);
  return o;
}

class ManagerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-manager-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The variables every run gets: working folders inside the test folder.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KESTROVANE_CORE_PLUGIN_SOCKET_PATH", (dir_ / "sock/").string());
    return extra;
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The JSON document after the two header lines of echo.
nlohmann::json echo_json(const std::string& out) {
  auto pos = out.find("\nDefault config path: ");
  pos = out.find('\n', pos + 1);
  return nlohmann::json::parse(out.substr(pos + 1));
}

TEST_F(ManagerCli, EchoEnvWithoutFile) {
  std::string missing = (dir_ / "none" / "config.json").string();
  auto o = run_manager(dir_, {"--config", missing, "echo", "--format", "env"}, env());
  ASSERT_EQ(o.status, 0) << o.err;
  auto ls = lines(o.out);
  ASSERT_GT(ls.size(), 60u);
  EXPECT_EQ(ls[0], "Using config file: " + missing);
  EXPECT_EQ(ls[1], "ENV prefix: kestrovane_core ");
  EXPECT_EQ(ls[2], "Default config path: /etc/kestrovane/platform/manager/config.json");
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "\n\n");  // the listing is followed by an empty line
  std::set<std::string> listed(ls.begin() + 3, ls.end() - 1);
  for (const char* want : {"KESTROVANE_CORE_HTTP_PORT=6001", "KESTROVANE_CORE_RABBIT_MQ_PORT=5672",
                           "KESTROVANE_CORE_OIDC_PROVIDER=", "KESTROVANE_CORE_AUTH_METHOD_API_ACTIVE=true",
                           "KESTROVANE_CORE_DISCOVERY_ADDRESS=http://127.0.0.1:6003",
                           "KESTROVANE_CORE_SECRET_KEY=********", "KESTROVANE_CORE_RABBIT_MQ_PASSWORD=********",
                           "KESTROVANE_CORE_DEFAULT_USER_PASSWORD=********", "KESTROVANE_CORE_PPROF_ENABLED=false"}) {
    EXPECT_TRUE(listed.count(want)) << want;
  }
  for (const auto& l : listed) EXPECT_EQ(l.rfind("KESTROVANE_CORE_", 0), 0u) << l;
  EXPECT_EQ(o.out.find("pxt580"), std::string::npos);
  EXPECT_EQ(o.out.find("dodov:dodov"), std::string::npos);
  EXPECT_EQ(o.err.rfind("unable to read config, open " + missing, 0), 0u) << o.err;
  EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
  // The working folders exist after any command.
  for (const char* d : {"sock", "storage/csv", "storage/xls", "storage/public", "storage/tmp"})
    EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;
}

// A trusted-header log-in switched on without senders refuses everyone: echo names the setting that opens it.
TEST_F(ManagerCli, EchoNamesTheSettingThatOpensTheTrustedHeaderLogIn) {
  const std::string cfg = (dir_ / "none.json").string();
  auto closed = run_manager(dir_, {"--config", cfg, "echo", "--format", "json"},
                            env({{"KESTROVANE_CORE_AUTH_METHOD_CUSTOM_CLIENT_REC_ACTIVE", "true"},
                                 {"KESTROVANE_CORE_CUSTOM_AUTH_CLIENT_REC_HEADER_KEY", "X-Remote-User"}}));
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_NE(closed.err.find("custom_auth_client_rec_allowed_senders is empty, so the trusted-header log-in refuses "
                            "every request; list there the proxy addresses (or CIDR ranges) allowed to send "
                            "X-Remote-User"),
            std::string::npos)
      << closed.err;
  auto open = run_manager(dir_, {"--config", cfg, "echo", "--format", "json"},
                          env({{"KESTROVANE_CORE_AUTH_METHOD_CUSTOM_CLIENT_REC_ACTIVE", "true"},
                               {"KESTROVANE_CORE_CUSTOM_AUTH_CLIENT_REC_ALLOWED_SENDERS", "10.0.0.1"}}));
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.err.find("allowed_senders"), std::string::npos) << open.err;
}

TEST_F(ManagerCli, PrecedenceEnvOverFileOverDefault) {
  auto json_path =
      write("config.json", R"({"http": {"port": 7001, "host": "127.0.0.9"}, "RABBIT_MQ": {"User": "fileuser"},
      "oidc_provider": "fromfile", "struct_db_dsn": "postgres://kv:topsecret@127.0.0.1:55432/meta"})");
  auto o = run_manager(dir_, {"echo", "--config", json_path, "--format", "json"},
                       env({{"KESTROVANE_CORE_HTTP_PORT", "7002"}, {"KESTROVANE_CORE_LOG_LEVEL", ""}}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(lines(o.out)[0], "Using config file: " + json_path);
  auto j = echo_json(o.out);
  EXPECT_EQ(j["http"]["port"], 7002);              // environment
  EXPECT_EQ(j["http"]["host"], "127.0.0.9");       // file
  EXPECT_EQ(j["rabbit_mq"]["user"], "fileuser");   // file, keys in any case
  EXPECT_EQ(j["rabbit_mq"]["host"], "127.0.0.1");  // default
  EXPECT_EQ(j["oidc_provider"], "fromfile");       // squashed key at the top level
  EXPECT_EQ(j["log_level"], 0);                    // empty variable overrides
  EXPECT_EQ(j["struct_db_dsn"], "postgres://kv:********@127.0.0.1:55432/meta");
  EXPECT_FALSE(j.contains("gateway_instance_id"));

  auto yml = write("config.yml", "http:\n  port: 7003\nfront_url: /front\n");
  auto y = run_manager(dir_, {"--config", yml, "echo", "--format", "yaml"}, env());
  ASSERT_EQ(y.status, 0) << y.err;
  auto doc = YAML::Load(y.out.substr(y.out.find('\n', y.out.find("Default config path")) + 1));
  EXPECT_EQ(doc["http"]["port"].as<int>(), 7003);
  EXPECT_EQ(doc["front_url"].as<std::string>(), "/front");
  EXPECT_EQ(doc["rabbit_mq"]["port"].as<std::string>(), "5672");

  // A relative --config is made absolute against the working folder; capitals mean JSON.
  write("rel.json", R"({"back_url": "/back"})");
  auto r = run_manager(dir_, {"--config", "rel.json", "echo", "--format", "YAML"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], "Using config file: " + (dir_ / "rel.json").string());
  EXPECT_EQ(echo_json(r.out)["back_url"], "/back");
}

TEST_F(ManagerCli, BadNumberEndsWithStatusOne) {
  auto o =
      run_manager(dir_, {"--config", (dir_ / "x.json").string(), "echo"}, env({{"KESTROVANE_CORE_HTTP_PORT", "abc"}}));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("unable to decode into struct, "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("http.port"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("ENV prefix"), std::string::npos);
}

TEST_F(ManagerCli, CommandsAndParseErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part, err_part;
  };
  std::string cfg = (dir_ / "none.json").string();
  for (const auto& c : std::vector<Case>{
           {{"frobnicate"}, 1, "", ""},
           {{}, 1, "", ""},
           {{"echo", "--no-such-flag"}, 1, "", ""},
           {{"create-user", "--password", "secret"}, 1, "", "--username"},
           {{"--help"}, 0, "Config path", ""},
           {{"--config", cfg, "run", "--migrate", "--force"}, 1, "Running with", ""},
           {{"--config", cfg, "migrate", "--downgrade", "1.0.0.0"}, 1, "", "cmd - Downgrade Invoke failed"},
           {{"--config", cfg, "create-user", "--username", "admin", "--password", " abcde "}, 1, "Low password", ""},
       }) {
    auto o = run_manager(dir_, c.args, env());
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << name << ": " << o.err;
    EXPECT_NE(o.out.find(c.out_part), std::string::npos) << name << ": " << o.out;
    EXPECT_NE(o.err.find(c.err_part), std::string::npos) << name << ": " << o.err;
    if (c.status == 1 && c.out_part.empty()) {
      // A command line that does not parse ends before the configuration and the folders.
      if (c.args.empty() || c.args[0] != "--config") {
        EXPECT_EQ(o.out.find("Using config file:"), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(dir_ / "storage")) << name;
      }
    }
  }
}

}  // namespace

// What a careless or hostile configuration can do to echo: every case ends with the stated status, a
// secret in any DSN form stays hidden in every format, and no value can add a line to the env listing.
TEST_F(ManagerCli, HostileConfigurationTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* format;
    int status;
    std::vector<std::string> present;  // in stdout (or stderr when the status is 1)
    std::vector<std::string> absent;   // anywhere in the output
  };
  const std::vector<Case> cases = {
      {"newline in a value",
       {{"KESTROVANE_CORE_FRONT_URL", "/x\nKESTROVANE_CORE_SECRET_KEY=INJECTED"}},
       "env",
       0,
       {"KESTROVANE_CORE_FRONT_URL=\"/x\\nKESTROVANE_CORE_SECRET_KEY=INJECTED\"\n",
        "KESTROVANE_CORE_SECRET_KEY=********\n"},
       {"\nKESTROVANE_CORE_SECRET_KEY=INJECTED"}},
      {"quotes and shell characters",
       {{"KESTROVANE_CORE_FRONT_URL", "a\"b$(id)`x`\\\r"}},
       "env",
       0,
       {"KESTROVANE_CORE_FRONT_URL=\"a\\\"b\\$(id)\\`x\\`\\\\\\r\"\n"},
       {}},
      {"tab-separated password",
       {{"KESTROVANE_CORE_STRUCT_DB_DSN", "host=127.0.0.1\tpassword=PW-4711\tuser=u"}},
       "json",
       0,
       {"password=********"},
       {"PW-4711"}},
      {"newline-separated password in env form",
       {{"KESTROVANE_CORE_STRUCT_DB_DSN", "host=127.0.0.1\npassword=PW-4711"}},
       "env",
       0,
       {"KESTROVANE_CORE_STRUCT_DB_DSN=\"host=127.0.0.1\\npassword=********\"\n"},
       {"PW-4711"}},
      {"sslpassword and URL password",
       {{"KESTROVANE_CORE_STRUCT_DB_DSN", "postgresql://u:PW-4711@h/db?sslpassword=PW-4712"}},
       "yaml",
       0,
       {"postgresql://u:********@h/db?sslpassword=********"},
       {"PW-4711", "PW-4712"}},
      {"ODBC-style Pwd",
       {{"KESTROVANE_CORE_STRUCT_DB_DSN", "Server=h;Uid=sa;Pwd=PW-4711"}},
       "json",
       0,
       {"Pwd=********"},
       {"PW-4711"}},
      {"port -1",
       {{"KESTROVANE_CORE_HTTP_PORT", "-1"}},
       "json",
       1,
       {"unable to decode into struct, ", "http.port"},
       {}},
      {"port 0", {{"KESTROVANE_CORE_HTTP_PORT", "0"}}, "json", 1, {"outside 1-65535"}, {}},
      {"port 65536", {{"KESTROVANE_CORE_HTTP_PORT", "65536"}}, "json", 1, {"outside 1-65535"}, {}},
      {"text port of the broker", {{"KESTROVANE_CORE_RABBIT_MQ_PORT", "5672x"}}, "json", 1, {"rabbit_mq.port"}, {}},
      {"port 65535", {{"KESTROVANE_CORE_HTTP_PORT", "65535"}}, "json", 0, {"\"port\": 65535"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_manager(dir_, {"--config", (dir_ / "none.json").string(), "echo", "--format", c.format}, env(c.vars));
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    const std::string& where = c.status == 0 ? o.out : o.err;
    for (const auto& p : c.present) EXPECT_NE(where.find(p), std::string::npos) << p << "\n" << where;
    for (const auto& a : c.absent) EXPECT_EQ((o.out + o.err).find(a), std::string::npos) << a;
  }
}
