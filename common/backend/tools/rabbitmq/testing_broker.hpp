#pragma once
// Test support: the loopback broker of the project's server scripts, unique names, and forced closes of
// one test's own connections (other tests use the same broker at the same time).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/backend/tools/testing/servers.hpp"

#include <fmt/format.h>

namespace tools::rabbitmq::testing {

inline std::string broker_url() {
  const char* p = std::getenv("KV_RABBIT_PORT");
  return fmt::format("amqp://guest:guest@127.0.0.1:{}/", p && *p ? p : "55672");
}

// A name no other test run uses: prefix, process id and a counter.
inline std::string unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), n.fetch_add(1));
}

// The checkout, where scripts/servers/rabbit.sh lives: ctest hands it over as KV_SOURCE_DIR (a compiled-in
// path is not reliable: the compiler cache may record it relative to the build).
inline std::filesystem::path repo_root() {
  if (const char* d = std::getenv("KV_SOURCE_DIR"); d && *d) return d;
  auto p = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path();  // .../tools/rabbitmq
  return p.parent_path().parent_path().parent_path().parent_path();
}

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A virtual host of one test's own on the shared broker (guest may do everything there), deleted at the end.
// A broker that cannot be reached fails the test (tools::testing::server_unavailable).
class SharedVhost {
 public:
  explicit SharedVhost(std::string_view prefix) : name_(tools::testing::unique_name(prefix)) {
    if (!ctl("add_vhost " + name_) || !ctl("set_permissions -p " + name_ + " guest '.*' '.*' '.*'"))
      tools::testing::server_unavailable("RabbitMQ", "rabbit", tools::testing::rabbit_port(),
                                         "rabbitmqctl add_vhost failed");
  }
  ~SharedVhost() { ctl("delete_vhost " + name_); }
  SharedVhost(const SharedVhost&) = delete;
  SharedVhost& operator=(const SharedVhost&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const {
    return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", tools::testing::rabbit_port(), name_);
  }

 private:
  static bool ctl(const std::string& args) {
    const std::string sh = (repo_root() / "scripts/servers/rabbit.sh").string();
    return run("timeout 60 " + sh + " ctl " + args + " >/dev/null 2>&1 && echo ok") == "ok\n";
  }
  std::string name_;
};

// Closes, at the broker, every connection whose connection_name is name. Returns how many.
inline int force_close(const std::string& name) {
  std::string ctl = (repo_root() / "scripts/servers/rabbit.sh").string();
  std::string list = run("timeout 60 " + ctl + " ctl list_connections pid client_properties -q 2>/dev/null");
  int closed = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    if (nl == std::string::npos) nl = list.size();
    std::string line = list.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find("{\"connection_name\",\"" + name + "\"}") == std::string::npos) continue;
    std::string pid = line.substr(0, line.find('\t'));
    run("timeout 60 " + ctl + " ctl close_connection '" + pid + "' 'forced by test' >/dev/null 2>&1");
    ++closed;
  }
  return closed;
}

// Polls pred every 20 ms for at most limit.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A RabbitMQ node of the test's own (own state folder, AMQP, distribution and epmd ports), started and
// stopped through scripts/servers/rabbit.sh: for tests that restart the broker or need a clean one, while
// other tests keep the shared node. The nodes' boots take turns (a lock file).
using tools::testing::free_port;

class PrivateBroker {
 public:
  // Ports the kernel hands out as free (fixed ranges collide with the ephemeral ports of other tests'
  // connections, and the node's distribution then fails to listen).
  PrivateBroker() {
    port_ = free_port();
    int dist = free_port(), epmd = free_port();
    state_ = std::filesystem::temp_directory_path() / fmt::format("kv-rabbit-{}-{}", ::getpid(), port_);
    std::filesystem::create_directories(state_);
    env_ = fmt::format("STATE='{}' KV_RABBIT_PORT={} KV_RABBIT_DIST_PORT={} KV_RABBIT_EPMD_PORT={}", state_.string(),
                       port_, dist, epmd);
  }
  ~PrivateBroker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  // A node that fails to boot (it happens now and then on a busy machine) is stopped and started once more;
  // the second failure's output carries the tail of the node's log.
  // Nodes boot one at a time on this machine (two Erlang distributions coming up at once fail now and then).
  bool start() {
    int lock = ::open("/tmp/kv-private-rabbit.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) ::close(fd);
      }
    } unlock{lock};
    for (int attempt = 0; attempt < 3; ++attempt) {
      output_ = script("start");
      if (output_.find("ready on") != std::string::npos || output_.find("already up") != std::string::npos) return true;
      stop();
    }
    output_ += run("tail -n 30 '" + (state_ / "rabbit/log/stdout.log").string() + "' 2>&1");
    return false;
  }
  // What the last start() printed (for a failure message).
  const std::string& output() const { return output_; }
  void stop() { (void)script("stop"); }
  bool port_open() const {
    return run(fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}' 2>/dev/null && echo open", port_)).find("open") !=
           std::string::npos;
  }
  std::string url() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port_); }
  int port() const { return port_; }
  // rabbitmqctl against this node; returns what it printed.
  std::string ctl(const std::string& args) const { return script("ctl " + args); }

 private:
  std::string script(const std::string& args) const {
    std::string sh = (repo_root() / "scripts/servers/rabbit.sh").string();
    return run(env_ + " timeout 180 " + sh + " " + args + " 2>&1");
  }
  int port_ = 0;
  std::string output_;
  std::filesystem::path state_;
  std::string env_;
};

}  // namespace tools::rabbitmq::testing
