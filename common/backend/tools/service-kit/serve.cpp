/*
 * Drives a service from start to exit on one calling thread, while signals, a stop token or a
 * failing task end the shared context from elsewhere. Both stop paths set the flags on Runtime and
 * Run before cancelling, and later failures are judged by them. Hooks run before the tasks are
 * waited for, so a task may depend on a hook to finish.
 */
#include "common/backend/tools/service-kit/serve.hpp"

#include <atomic>
#include <optional>

namespace tools::service_kit {

Run::Run(Runtime& runtime, const Ctx& parent) : runtime_(runtime), tasks_(parent) {}

Run::~Run() {
  // Task wrappers use this and runtime_, so they must have ended before the members go.
  tasks_.cancel();
  (void)tasks_.wait();
}

void Run::go(std::function<Status(const Ctx&)> task) {
  tasks_.go([this, task = std::move(task)](const Ctx& ctx) -> Status {
    auto st = task(ctx);
    if (!st && stop_requested()) {
      runtime_.log->infof("task ended by the stop: {}", st.error().what());
      return {};
    }
    return st;
  });
}

void Run::fail(Error error) {
  go([error = std::move(error)](const Ctx&) -> Status { return std::unexpected(error); });
}

StopReport Serve(Runtime& runtime, const std::function<Status(Run&)>& start, const ServeOptions& options) {
  StopReport report;
  auto [base, cancel] = Ctx().with_cancel();
  std::atomic<int> signal{0};
  Run run(runtime, base);
  // The request is marked before the context ends, so that whatever fails because of the end sees it.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  // If the stop was already requested, emplace runs the callback at once, and start then sees an
  // ended context.
  if (options.stop.stop_possible()) {
    on_stop.emplace(options.stop, std::function<void()>([&run, &runtime, cancel = cancel] {
                      runtime.stop_requested = true;
                      run.stop_requested_ = true;
                      cancel();
                    }));
  }
  std::optional<Terminator> terminator;
  if (options.watch_signals) {
    terminator.emplace([&signal, &run, &runtime, cancel = cancel, on = options.on_signal](int sig) {
      signal = sig;
      runtime.stop_requested = true;
      run.stop_requested_ = true;
      if (on) on(sig);
      cancel();
    });
  }
  report.started = start(run);
  // The flag tells a start cut short by the stop from a real failure, which stays in the report.
  if (!report.started && run.stop_requested()) {
    runtime.log->infof("stopped during the start-up: {}", report.started.error().what());
    report.started = {};
  }
  if (!report.started) run.stop();
  while (run.ctx().sleep_for(std::chrono::hours(1))) {}
  if (run.stopping_) run.stopping_();
  report.hooks = run.hooks_.Run(run.shutdown_);
  // The overrun is recognised by its text, so this prefix must match the message
  // ShutdownHooks::Run builds.
  if (!report.hooks && report.hooks.error().what().starts_with("termination timed out after")) {
    // A hook is still running: the process ends here rather than wait for it.
    if (run.overrun_) run.overrun_(report.hooks.error());
    runtime.log->log(tools::logging::Level::Fatal, report.hooks.error().what());
    runtime.end_now(1);
  }
  if (run.after_hooks_) run.after_hooks_();
  run.stop();
  report.tasks = run.tasks_.wait();
  runtime.release_log_copies();
  // Joins the signal thread, whose callback refers to the locals here, so signal is final when
  // read below.
  terminator.reset();
  on_stop.reset();
  report.signal = signal.load();
  cancel();
  return report;
}

}  // namespace tools::service_kit
