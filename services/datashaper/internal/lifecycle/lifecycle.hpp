#pragma once
// The pieces every small service's composition root uses: the terminator (SIGINT or SIGTERM ends the
// run context) and the ordered shut-down hooks.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::datashaper::lifecycle {

using tools::platform::Ctx;
using tools::platform::Status;

// Blocks SIGINT and SIGTERM in the calling thread (call first in main, before any thread starts, so every
// thread inherits the mask) and waits for them on a thread of its own; a signal calls on_signal.
class Terminator {
 public:
  static void BlockSignals();
  explicit Terminator(std::function<void(int signal)> on_signal);
  ~Terminator();  // joins the thread
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

 private:
  std::jthread thread_;
};

// Hooks run by ascending order (the order they were added within one order), one after the other, each
// given a context that ends at its own time limit or at the end of the total, whichever comes first.
class ShutdownHooks {
 public:
  struct Hook {
    std::string name;
    int order = 0;
    std::chrono::milliseconds limit{};
    std::function<Status(const Ctx&)> fn;
  };
  void Add(std::string name, int order, std::chrono::milliseconds limit, std::function<Status(const Ctx&)> fn);
  // The first failure or time-out ("shutdown hook <name> failed: ..." / "... timed out") after every hook ran.
  // before(name) is called as each hook starts.
  Status Run(std::chrono::milliseconds total, const std::function<void(const std::string&)>& before = {});
  std::vector<std::string> names() const;  // in the order Run takes them

 private:
  std::vector<Hook> hooks_;
};

}  // namespace services::datashaper::lifecycle
