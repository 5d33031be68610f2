#pragma once
// The script service: starts one Python daemon per open script on a free loopback port, keeps the
// registry of open scripts by uid, forwards loads and calls to the daemons, and closes scripts nobody
// has used for a while.
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/process/process.hpp"
#include "services/datashaper/internal/py-script-client/client.hpp"

namespace services::datashaper::py_script_service {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

struct Options {
  std::string python_path;
  std::string daemon_code;
  int port_range_min = 5000;
  int port_range_max = 6000;
  // Per daemon: one call's time limit (past it the daemon is killed), the time limit of the script's top
  // level when it loads, address space, processor time.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds init_timeout = std::chrono::seconds(30);
  std::uint64_t memory_limit_bytes = 1024ull << 20;
  std::uint64_t cpu_limit_seconds = 3600;
  // Scripts open or starting at once; one more is refused with 429.
  std::size_t max_open_scripts = 50;
  // Timings of the pool (shortened by tests).
  std::chrono::milliseconds idle_ttl = std::chrono::seconds(60);
  std::chrono::milliseconds gc_period = std::chrono::seconds(15);
  std::chrono::milliseconds start_wait = std::chrono::seconds(3);
  std::chrono::milliseconds ping_interval = std::chrono::milliseconds(50);
  std::chrono::milliseconds no_port_sleep = std::chrono::seconds(1);
  int attempts = 5;
};

// The free-port table: a released port goes to the back, so the port of a daemon that was just killed
// is the last to be handed out again.
class FreePorts {
 public:
  FreePorts(int min, int max);
  // The port and its release function; "free port not found" when none is free.
  Result<std::pair<int, std::function<void()>>> take();
  std::size_t free_count() const;

 private:
  void release(int port);
  mutable std::mutex m_;
  std::deque<int> free_;
  std::map<int, bool> taken_;
};

// One running daemon.
class PyDaemon {
 public:
  PyDaemon(int port, std::shared_ptr<tools::process::Process> cmd, std::function<void()> free_port, std::string secret,
           std::shared_ptr<tools::logging::Logger> log);
  int port() const { return port_; }
  const std::string& secret() const { return secret_; }
  pid_t pid() const { return cmd_->pid(); }
  bool running() const { return cmd_->running(); }
  // SIGKILL to the daemon's group, then the port is given back (once), whatever the kill said. The
  // daemon is reaped by the process helper as soon as it has ended.
  void Kill();
  void set_time_to_kill(std::chrono::system_clock::time_point t) { time_to_kill_.store(t.time_since_epoch().count()); }
  std::chrono::system_clock::time_point time_to_kill() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(time_to_kill_.load()));
  }

 private:
  int port_;
  std::shared_ptr<tools::process::Process> cmd_;
  std::function<void()> free_port_;
  std::once_flag freed_;
  std::string secret_;
  std::atomic<std::chrono::system_clock::rep> time_to_kill_{0};
  std::shared_ptr<tools::logging::Logger> log_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<std::string> PyDaemonRun(const Ctx& ctx) = 0;
  virtual Status InitScript(const Ctx& ctx, const std::string& uid, const std::string& code) = 0;
  // The call's request text goes to the daemon as it came; the answer is {"results": [...]}.
  virtual Result<std::string> ExecScript(const Ctx& ctx, const std::string& uid, const std::string& request) = 0;
  virtual Status CloseScript(const std::string& uid) = 0;
  // The idle collector; returns when ctx ends.
  virtual void RunGC(const Ctx& ctx) = 0;
  // Kills every open script's daemon (shut-down).
  virtual void CloseAll() = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

class Service final : public Interface {
 public:
  Service(Options options, py_script_client::InterfacePtr client, tools::platform::TimerService& timers,
          std::shared_ptr<tools::logging::Logger> log, std::shared_ptr<tools::platform::Clock> clock);
  ~Service() override;

  Result<std::string> PyDaemonRun(const Ctx& ctx) override;
  Status InitScript(const Ctx& ctx, const std::string& uid, const std::string& code) override;
  Result<std::string> ExecScript(const Ctx& ctx, const std::string& uid, const std::string& request) override;
  Status CloseScript(const std::string& uid) override;
  void RunGC(const Ctx& ctx) override;
  void CloseAll() override;

  // One sweep of the idle collector (what each tick does).
  void Sweep();
  // For tests and shut-down checks.
  std::size_t open_scripts() const;
  std::size_t free_ports() const { return ports_.free_count(); }
  std::shared_ptr<PyDaemon> daemon(const std::string& uid) const;

 private:
  Result<std::shared_ptr<PyDaemon>> get(const std::string& uid) const;
  Status wait_start(const Ctx& ctx, PyDaemon& d);
  void remove(const std::string& uid, const std::shared_ptr<PyDaemon>& d);

  Options o_;
  py_script_client::InterfacePtr client_;
  tools::platform::TimerService& timers_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::shared_ptr<tools::platform::Clock> clock_;
  FreePorts ports_;
  mutable std::shared_mutex m_;
  std::map<std::string, std::shared_ptr<PyDaemon>> running_;
  std::size_t starting_ = 0;  // daemons being started, counted against max_open_scripts (under m_)
};

// The environment of every daemon: only what the interpreter needs, nothing of the service's own.
std::vector<std::string> DaemonEnvironment();

// A version 4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace services::datashaper::py_script_service
