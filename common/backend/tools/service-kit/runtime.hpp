#pragma once
// What a service's composition root is handed instead of process-wide fallbacks: the service log, the
// timer service, the wall clock and the service's named executors. The kit builds it once per process
// (ServiceMain) and owns it; a test builds its own.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::service_kit {

struct Runtime {
  explicit Runtime(std::shared_ptr<tools::logging::Logger> l,
                   std::shared_ptr<tools::platform::Clock> c = std::make_shared<tools::platform::SystemClock>())
      : log(std::move(l)), clock(std::move(c)) {}
  ~Runtime() { release_log_copies(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Adds a copy of the log (the broker hook) to `log` until the run has ended: then, after the tasks and
  // before the composition root's parts are destroyed, before_release runs (a bounded flush) and the
  // hook leaves the log, which drops it (its thread joined) while its publisher still exists.
  template <class H>
  void attach_log_copy(std::shared_ptr<H> hook, std::function<void(H&)> before_release = {}) {
    std::function<void()> before;
    if (before_release) before = [hook, f = std::move(before_release)] { f(*hook); };
    copies_.push_back({tools::logging::AttachedHook<>(log, hook), std::move(before)});
  }
  void release_log_copies() {
    for (auto& c : copies_) {
      if (c.before_release) c.before_release();
      c.hook.release();
    }
    copies_.clear();
  }

  std::shared_ptr<tools::logging::Logger> log;
  std::shared_ptr<tools::platform::Clock> clock;
  tools::platform::TimerService timers;
  // The trace-context propagator the service reads and writes "traceparent"/"tracestate" with (HTTP and
  // broker): W3C unless a composition root replaces it. Spans stay in the process (none is exported).
  std::shared_ptr<tools::tracing::TextMapPropagator> tracer = std::make_shared<tools::tracing::W3CPropagator>();
  // Executors a service names for itself (made by its composition root, ended with the runtime).
  std::map<std::string, std::unique_ptr<tools::platform::Executor>> executors;
  // Ends the process at once when a shut-down hook is still running past the overall limit: exit
  // handlers and static destructors would run under the hook's thread, so they are left unrun (the logs'
  // queued lines and standard streams flushed first). A test that serves in its own process replaces it.
  std::function<void(int status)> end_now = [](int status) {
    tools::logging::AsyncWriter::flush_all();
    std::fflush(nullptr);
    std::_Exit(status);
  };
  // Set once a signal (or ServeOptions::stop) asked the run to end, before its context ends: a part that
  // reports failures can tell one caused by the stop (a statement cut short) from a fault.
  std::atomic<bool> stop_requested{false};

 private:
  struct Copy {
    tools::logging::AttachedHook<> hook;
    std::function<void()> before_release;
  };
  std::vector<Copy> copies_;
};

}  // namespace tools::service_kit
