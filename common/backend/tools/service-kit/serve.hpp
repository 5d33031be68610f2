#pragma once
// A service's run between start-up and exit: the run context (ended by SIGINT/SIGTERM, stop() or the
// first failing task), the tasks and the ordered shut-down hooks. The composition root's Start(Run&)
// hands its tasks and hooks over; Serve waits for the end, runs the hooks, waits for the tasks and then
// releases the runtime's log copies (Runtime::attach_log_copy), in that order, before it returns.
//
//   Status App::Start(service_kit::Run& run) {
//     KV_CHECK(server_->start(run.ctx()));
//     run.on_shutdown(1, "HTTPServer", [this](const Ctx& c) { return server_->shutdown(...); });
//     run.go([this](const Ctx& c) { return registration_.Run(c); });
//     return {};
//   }
//   StopReport r = service_kit::Serve(runtime, [&](service_kit::Run& run) { return app->Start(run); });
//
// A shut-down that overruns its overall limit ends the process through the log's fatal line
// ("termination timed out after 30s"): a hook still running is never waited for past that.
//
// A stop asked for from outside (a signal, ServeOptions::stop) is an orderly end at any moment: a start or a
// task that fails once it was asked for failed because of it, so the failure is an info line and the report
// stays clean. A failure before it (a port that cannot listen, a server that ends by itself) stays a failure.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/service-kit/lifecycle.hpp"
#include "common/backend/tools/service-kit/runtime.hpp"

namespace tools::service_kit {

using tools::platform::Error;

struct ServeOptions {
  bool watch_signals = true;           // tests running a service in-process turn it off
  std::function<void(int)> on_signal;  // the line a signal leaves in the log
  std::stop_token stop;                // ends the run like a signal (tests)
};

struct StopReport {
  Status started;  // what Start returned
  Status hooks;    // the first failing hook
  Status tasks;    // the first failing task
  int signal = 0;  // the signal that ended the run, 0 for another end
  bool ok() const { return started && hooks && tasks; }
};

class Run;
StopReport Serve(Runtime& runtime, const std::function<Status(Run&)>& start, const ServeOptions& options = {});

class Run {
 public:
  Run(Runtime& runtime, const Ctx& parent);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Runtime& runtime() { return runtime_; }
  const Ctx& ctx() const { return tasks_.ctx(); }
  void go(std::function<Status(const Ctx&)> task);
  // Ends the run as a failing task does, with an error the caller has already logged (a server that could
  // not listen): the report's tasks carry it.
  void fail(Error error);
  void stop() { tasks_.cancel(); }
  // True once a signal or ServeOptions::stop asked the run to end.
  bool stop_requested() const { return stop_requested_.load(); }
  void on_shutdown(int order, std::string name, ShutdownHooks::Action action,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    hooks_.Register(order, std::move(name), std::move(action), limit);
  }
  // Limits and lines of the shut-down.
  ShutdownOptions& shutdown() { return shutdown_; }
  // Called once the run context has ended, before the first hook.
  void on_stopping(std::function<void()> f) { stopping_ = std::move(f); }
  // Called after the hooks, before the tasks are waited for and the log copies released.
  void after_hooks(std::function<void()> f) { after_hooks_ = std::move(f); }
  // Called when the shut-down overran its overall limit, before the log's fatal line ends the process (a
  // service whose own fatal line ends it first leaves the log's unwritten).
  void on_overrun(std::function<void(const Error&)> f) { overrun_ = std::move(f); }

 private:
  friend StopReport Serve(Runtime&, const std::function<Status(Run&)>&, const ServeOptions&);
  Runtime& runtime_;
  ShutdownHooks hooks_;
  ShutdownOptions shutdown_;
  std::function<void()> stopping_;
  std::function<void()> after_hooks_;
  std::function<void(const Error&)> overrun_;
  std::atomic<bool> stop_requested_{false};
  tools::platform::TaskGroup tasks_;
};

}  // namespace tools::service_kit
