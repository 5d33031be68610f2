/*
 * Turns the statuses of a start-up check or a finished run into a process exit status, writing one
 * fatal line for the failure that decides it.
 */
#include "common/backend/tools/service-kit/service_main.hpp"

#include <csignal>
#include <initializer_list>

namespace tools::service_kit {

namespace {
// 0, or 1 after a fatal line with the first failed status.
int FatalOnFirstFailure(Runtime& rt, std::initializer_list<const Status*> steps) {
  // List order decides which error is logged: after a good start, if hooks and tasks both failed,
  // DefaultExitStatus logs only the hooks error.
  for (const Status* st : steps) {
    if (!*st) {
      rt.log->log(tools::logging::Level::Fatal, st->error().what());
      return 1;
    }
  }
  return 0;
}
}  // namespace

std::optional<int> RefuseUnless(Runtime& rt, const Status& check) {
  if (check) return std::nullopt;
  rt.log->log(tools::logging::Level::Fatal, check.error().what());
  return 1;
}

int DefaultExitStatus(Runtime& rt, const StopReport& r) {
  return FatalOnFirstFailure(rt, {&r.started, &r.hooks, &r.tasks});
}
int StartAndTasksExitStatus(Runtime& rt, const StopReport& r) {
  return FatalOnFirstFailure(rt, {&r.started, &r.tasks});
}

void LogStopSignal(Runtime& rt, int sig) {
  rt.log->infof("Got signal {}, stopping", sig == SIGINT ? "interrupt" : "terminated");
}

void PrintCpus() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count cannot be determined; 1 is printed then.
  fmt::print("Running with {} CPUs\n", n == 0 ? 1 : n);
  std::fflush(stdout);
}

}  // namespace tools::service_kit
