#pragma once
// Test helpers for the service executables run as child processes: the built binary's path, a child
// whose output lines are kept, a free loopback port, and a gateway registry stand-in that records what
// it was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace services::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// build/bin/<name> of the build folder this test was built in.
inline fs::path binary(const std::string& name) {
  fs::path p = fs::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / name;
  }
  return {};
}

using tools::testing::free_port;

// A child process whose standard output and error lines are kept.
struct Child {
  Child(const std::string& name, std::vector<std::string> args, std::vector<std::string> env) {
    tools::process::Spec s{.path = binary(name).string(), .args = std::move(args)};
    s.env = std::move(env);
    s.output = [this](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    };
    auto p = tools::process::Process::start(s);
    EXPECT_TRUE(p) << (p ? "" : p.error().what());
    if (p) proc = *p;
  }
  std::string text() {
    std::lock_guard g(m);
    std::string t;
    for (auto& l : lines) t += l + "\n";
    return t;
  }
  bool saw(const std::string& needle) { return text().find(needle) != std::string::npos; }
  // Waits until the output holds the text.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (saw(needle)) return true;
      if (proc && !proc->running()) return saw(needle);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status after at most the bound (killed past it).
  tools::process::ExitStatus finish(std::chrono::milliseconds bound = 30s) {
    auto st = proc->wait_for(bound);
    if (!st) {
      ADD_FAILURE() << "still running after the bound; output:\n" << text();
      (void)proc->kill();
    }
    return proc->wait_output();
  }
  std::mutex m;
  std::vector<std::string> lines;
  std::shared_ptr<tools::process::Process> proc;
};

// The gateway's registry: POST /proxy/gateway/api/v1/discovery answers {"uuid": 42}; DELETE of
// /proxy/gateway/api/v1/discovery/:id answers 200. Every request is noted.
struct Registry {
  Registry() {
    e.POST("/proxy/gateway/api/v1/discovery", [this](tools::http::Context& c) {
      note("POST " + c.body());
      c.json(200, {{"uuid", 42}});
    });
    e.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](tools::http::Context& c) {
      note("DELETE " + std::string(c.param("id")));
      c.status(200);
    });
    s = std::make_unique<tools::http::testing::TestServer>(e);
  }
  void note(std::string l) {
    std::lock_guard g(m);
    seen.push_back(std::move(l));
  }
  std::vector<std::string> taken() {
    std::lock_guard g(m);
    return seen;
  }
  bool wait_for(const std::string& prefix, std::chrono::milliseconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& l : taken()) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string url() const { return s->url(""); }
  std::mutex m;
  std::vector<std::string> seen;
  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> s;
};

// Children of a process (by /proc), for checks that nothing is left behind.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(d.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace services::testing
