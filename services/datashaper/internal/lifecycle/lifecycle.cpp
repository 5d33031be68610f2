/*
 * Turns SIGINT and SIGTERM into plain calls on a dedicated thread, and runs named shutdown hooks
 * in sorted order under one time budget. The two classes share no state.
 */
#include "services/datashaper/internal/lifecycle/lifecycle.hpp"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

namespace services::datashaper::lifecycle {

using tools::platform::Error;
using tools::platform::fail;

void Terminator::BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Terminator::Terminator(std::function<void(int)> on_signal) {
  // Must come before the thread starts, so that it inherits the mask: without the block a signal's
  // default action would end the process.
  BlockSignals();
  thread_ = std::jthread([on_signal = std::move(on_signal)](std::stop_token st) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!st.stop_requested()) {
      // The 100 ms limit lets the wait return without a signal, so a stop request is noticed on
      // the next turn.
      timespec tick{0, 100'000'000};
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) on_signal(sig);
    }
  });
}

Terminator::~Terminator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ShutdownHooks::Add(std::string name, int order, std::chrono::milliseconds limit,
                        std::function<Status(const Ctx&)> fn) {
  hooks_.push_back({std::move(name), order, limit, std::move(fn)});
  std::stable_sort(hooks_.begin(), hooks_.end(), [](const Hook& a, const Hook& b) { return a.order < b.order; });
}

std::vector<std::string> ShutdownHooks::names() const {
  std::vector<std::string> n;
  for (const auto& h : hooks_) n.push_back(h.name);
  return n;
}

Status ShutdownHooks::Run(std::chrono::milliseconds total, const std::function<void(const std::string&)>& before) {
  // With a total of 10 s and two hooks limited to 8 s, a first hook that takes 7 s leaves the
  // second 3 s.
  auto all = Ctx().with_timeout(total);
  std::optional<Error> first;
  for (auto& h : hooks_) {
    // Hooks honour their context's deadline; one that still overruns is reported once it returns.
    Ctx ctx = all.with_timeout(h.limit);
    if (before) before(h.name);
    Status st = h.fn(ctx);
    if (!st && !first) first = st.error().wrap(fmt::format("shutdown hook {} failed", h.name));
    // A hook that returns success after its deadline still counts as timed out; one that fails
    // late keeps its own error, stored just above.
    if (ctx.done() && !first) first = Error(fmt::format("shutdown hook {} timed out", h.name));
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace services::datashaper::lifecycle
