// What the system tests share: a run of scripts/run.sh with a run folder, ports, databases, Redis indexes and a
// broker virtual host of the test's own, and a port held the way another process's service would hold it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace tests_system {

// The services scripts/run.sh starts, in the order it starts them.
inline const std::vector<std::string> kServices = {"gateway",       "manager",    "dashboard", "logkeeper",
                                                   "notifications", "datashaper", "renderer"};

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("KV_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

// A loopback socket that listens on the port while it lives: another process holding it.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The fixture of a test that starts scripts/run.sh: a port for each service and the browser driver, a block
// of ports for the scripts, databases named after a prefix of its own (dropped at the end with the ones named
// in `more_databases`), four Redis databases under the test's lock and a broker virtual host of the prefix's
// name (deleted at the end).
class RunFixture : public ::testing::Test {
 protected:
  explicit RunFixture(const std::string& stem, std::vector<std::string> more_databases = {})
      : more_databases_(std::move(more_databases)) {
    for (const auto& s : kServices) ports_[s] = tools::testing::free_port();
    ports_["chromedriver"] = tools::testing::free_port();
    script_ports_ = tools::testing::free_port_block(20);
    prefix_ = tools::testing::unique_name(stem);
    rabbit_ctl("add_vhost " + prefix_);
    rabbit_ctl("set_permissions -p " + prefix_ + " guest .* .* .*");
    run_dir_ = dir_.path() / "run";
  }
  ~RunFixture() override {
    using namespace std::chrono_literals;
    auto admin = tools::db::postgres::PgConn::open(
        fmt::format("host={} port={} user=postgres dbname=postgres", tools::testing::kHost, tools::testing::pg_port()));
    EXPECT_TRUE(admin) << admin.error().what();
    std::vector<std::string> dbs{prefix_, prefix_ + "_gateway", prefix_ + "_dashboard", prefix_ + "_logkeeper",
                                 prefix_ + "_notifications"};
    for (const auto& more : more_databases_) dbs.push_back(prefix_ + more);
    for (const auto& db : dbs) {
      if (!admin) break;
      auto st = (*admin)->exec_script(tools::platform::Ctx().with_timeout(60s),
                                      "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
      EXPECT_TRUE(st) << db << ": " << st.error().what();
    }
    rabbit_ctl("delete_vhost " + prefix_);
  }
  void rabbit_ctl(const std::string& args) {
    std::vector<std::string> argv{(source_dir() / "scripts/servers/rabbit.sh").string(), "ctl"};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    auto r = tools::testing::run_to_end(argv, tools::testing::environment_without("KV_RUN_"), dir_.path());
    EXPECT_EQ(r.status, 0) << args << ": " << r.out << r.err;
  }
  // The environment of a run: the current build's binaries, the test's run folder, ports, databases, Redis
  // databases (handed to the run under the test's lock keys) and virtual host; `more` adds or replaces
  // settings. The caller's own KESTROVANE_ and KV_RUN_ settings are left out.
  std::vector<std::string> run_env(const std::map<std::string, std::string>& more = {}) const {
    const std::filesystem::path build = tools::testing::built_binary("manager").parent_path().parent_path();
    std::map<std::string, std::string> e{
        {"KV_BUILD_DIR", build.string()},
        {"KV_RUN_DIR", run_dir_.string()},
        {"KV_RUN_SKIP_BUILD", "1"},
        {"KV_RUN_DB_PREFIX", prefix_},
        {"KV_RUN_SCRIPT_PORTS", fmt::format("{}-{}", script_ports_, script_ports_ + 19)},
        {"KV_RUN_RABBIT_VHOST", prefix_},
        {"KV_RUN_REDIS_DBS",
         fmt::format("{} {} {} {}", cache_.index(), sessions_.index(), logkeeper_.index(), dashboard_.index())},
        {"KV_RUN_REDIS_LOCK_TOKEN", tools::testing::RedisDb::lock_token()},
    };
    for (const auto& [name, port] : ports_) {
      std::string key = "KV_RUN_PORT_" + name;
      for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      e[key] = std::to_string(port);
    }
    for (const auto& [k, v] : more) e[k] = v;
    auto out = tools::testing::environment_without("KESTROVANE_", {});
    std::erase_if(out, [](const std::string& kv) { return kv.starts_with("KV_RUN_"); });
    for (const auto& [k, v] : e) out.push_back(k + "=" + v);
    return out;
  }

  tools::testing::TempDir dir_;
  std::filesystem::path run_dir_;
  tools::testing::RedisDb cache_, sessions_, logkeeper_, dashboard_;
  std::map<std::string, int> ports_;
  int script_ports_ = 0;
  std::string prefix_;
  tools::http_client::Client http_;

 private:
  std::vector<std::string> more_databases_;
};

}  // namespace tests_system
