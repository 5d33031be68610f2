#pragma once
// Graceful termination: a run context that ends on SIGINT/SIGTERM (or Cancel), and shut-down hooks that
// run by ascending order once it has ended, each with its own time limit, the whole within an overall one.
//
//   Termination term(log, {});                 // blocks SIGINT/SIGTERM in the calling thread (call it
//                                              // before other threads start so they inherit the mask)
//   term.Register(2, "HTTPServer", [&](const Ctx& c) { server.shutdown(...); });
//   ... tasks run on term.context() ...
//   Status st = term.Wait();                   // after the hooks, or "termination timed out after 30s"
//
// Hooks of one order run together, each in a thread of its own. A hook still running at its limit is
// logged and left behind (its thread is kept, not detached); Wait then still gives it the rest of the
// overall limit, and reports the time-out when it has not finished by then.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::di {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

struct TerminationOptions {
  std::chrono::milliseconds hook_limit = std::chrono::seconds(10);
  std::chrono::milliseconds total_limit = std::chrono::seconds(30);
  bool watch_signals = true;
};

class Termination {
 public:
  using Log = std::function<void(const std::string&)>;
  using Action = std::function<void(const Ctx&)>;

  Termination(Log info, Log error, TerminationOptions options = {});
  ~Termination();
  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

  // Ends when a stop signal arrives or Cancel() is called.
  const Ctx& context() const { return ctx_; }
  void Cancel();

  void Register(int order, std::string name, Action action);

  // Waits for the end of the context, then runs the hooks. Fails with "termination timed out after 30s"
  // when the hooks have not all finished within the overall limit.
  Status Wait();

  // "component: \"name\" (order: 1)"
  static std::string describe(const std::string& name, int order);

 private:
  struct Hook {
    int order;
    std::string name;
    Action action;
  };
  Log info_, error_;
  TerminationOptions opts_;
  Ctx ctx_;
  std::function<void()> cancel_;
  std::mutex m_;
  std::vector<Hook> hooks_;
  std::map<int, std::vector<Hook>> by_order_;  // outlives Wait: hooks left behind point into it
  std::jthread signals_;
  std::vector<std::jthread> runners_;
};

// Blocks SIGINT and SIGTERM in the calling thread (threads started afterwards inherit it).
void BlockStopSignals();

}  // namespace manager::internal::di
