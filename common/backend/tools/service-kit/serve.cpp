#include "common/backend/tools/service-kit/serve.hpp"

#include <atomic>
#include <optional>

namespace tools::service_kit {

Run::Run(Runtime& runtime, const Ctx& parent) : runtime_(runtime), tasks_(parent) {}

Run::~Run() {
  tasks_.cancel();
  (void)tasks_.wait();
}

StopReport Serve(Runtime& runtime, const std::function<Status(Run&)>& start, const ServeOptions& options) {
  StopReport report;
  auto [base, cancel] = Ctx().with_cancel();
  Ctx parent = options.stop.stop_possible() ? base.with_stop_token(options.stop) : base;
  std::atomic<int> signal{0};
  std::optional<Terminator> terminator;
  if (options.watch_signals) {
    terminator.emplace([&signal, cancel = cancel, on = options.on_signal](int sig) {
      signal = sig;
      if (on) on(sig);
      cancel();
    });
  }
  Run run(runtime, parent);
  report.started = start(run);
  if (!report.started) run.stop();
  while (run.ctx().sleep_for(std::chrono::hours(1))) {}
  if (run.stopping_) run.stopping_();
  report.hooks = run.hooks_.Run(run.shutdown_);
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
  report.signal = signal.load();
  cancel();
  return report;
}

}  // namespace tools::service_kit
