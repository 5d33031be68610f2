#include "common/backend/tools/service-kit/service_main.hpp"

namespace tools::service_kit {

int DefaultExitStatus(Runtime& rt, const StopReport& r) {
  for (const Status* st : {&r.started, &r.hooks, &r.tasks}) {
    if (!*st) {
      rt.log->log(tools::logging::Level::Fatal, st->error().what());
      return 1;
    }
  }
  return 0;
}

void PrintCpus() {
  unsigned n = std::thread::hardware_concurrency();
  fmt::print("Running with {} CPUs\n", n == 0 ? 1 : n);
  std::fflush(stdout);
}

}  // namespace tools::service_kit
