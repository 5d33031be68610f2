#pragma once
// The end of a service's run: the terminator (SIGINT or SIGTERM, taken by one owned thread) and the
// ordered shut-down hooks.
//
//   BlockStopSignals();                          // first in main, before any thread starts
//   Terminator term([&](int sig) { cancel(); });  // a thread of its own waits for the signals
//   ShutdownHooks hooks;
//   hooks.Register(1, "HTTPServer", [&](const Ctx& c) { return server.shutdown(...); });
//   Status st = hooks.Run(options);              // after the run context has ended
//
// Rules: hooks run by ascending order; the hooks of one order run together, each on a thread the hooks
// object owns and joins (never detached). Each hook gets a context that ends at its own limit or at the
// end of the overall limit, whichever comes first. A hook still running at its limit is reported and
// the shut-down goes on with the next order; Run returns by the overall limit at the latest, then with
// "termination timed out after <limit>". A hook left behind is joined by the destructor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::service_kit {

using tools::platform::Ctx;
using tools::platform::Status;

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask.
void BlockStopSignals();

// Waits for SIGINT/SIGTERM on a thread of its own (blocking them first); a signal calls on_signal once
// and the thread ends. The destructor stops and joins the thread.
class Terminator {
 public:
  explicit Terminator(std::function<void(int signal)> on_signal);
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

 private:
  std::jthread thread_;
};

// The end of one hook: it returned (result set) or it overran its limit (overran, result null).
struct HookEnd {
  const std::string& name;
  int order;
  std::chrono::nanoseconds took;
  std::chrono::milliseconds limit;
  bool overran;
  const Status* result;
};

struct ShutdownOptions {
  std::chrono::milliseconds hook_limit = std::chrono::seconds(10);  // a hook registered without its own
  std::chrono::milliseconds total_limit = std::chrono::seconds(30);
  // Called as a hook starts ("stopping HTTPServer") and when one overruns its limit.
  std::function<void(const std::string& name)> before;
  std::function<void(const std::string& line)> report;
  // Each hook's end, on the hook's own thread (when it returned) or on Run's (when it overran); set, it
  // replaces the overrun line of report.
  std::function<void(const HookEnd&)> after;
  // A hook that overran its own limit fails the run ("shutdown hook <name> timed out"), even when it
  // finished within the overall limit.
  bool overrun_fails = false;
};

class ShutdownHooks {
 public:
  using Action = std::function<Status(const Ctx&)>;

  ShutdownHooks() = default;
  ~ShutdownHooks();  // joins hooks left behind
  ShutdownHooks(const ShutdownHooks&) = delete;
  ShutdownHooks& operator=(const ShutdownHooks&) = delete;

  // A limit of zero takes the options' hook_limit.
  void Register(int order, std::string name, Action action,
                std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // Runs every hook once (a second call runs nothing). The first failure ("shutdown hook <name> failed:
  // ...") is returned after all ran; an overall overrun returns "termination timed out after 30s".
  Status Run(const ShutdownOptions& options = {});
  // Registered names, in the order Run takes them.
  std::vector<std::string> names() const;

 private:
  struct Hook {
    int order;
    std::string name;
    Action action;
    std::chrono::milliseconds limit;
  };
  struct Running;
  std::vector<Hook> hooks_;
  std::vector<std::shared_ptr<Running>> running_;
};

}  // namespace tools::service_kit
