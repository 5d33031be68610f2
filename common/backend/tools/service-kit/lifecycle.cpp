/*
 * Turns SIGINT and SIGTERM into one callback on an owned thread, and runs shut-down hooks order by
 * order under time limits. For each hook, Run starts a thread and shares a Running record with it,
 * whose mutex and condition variable carry the result back. A hook that overruns its limit goes on
 * a late list and is waited for again, up to the overall deadline, after the last order has had
 * its turn.
 */
#include "common/backend/tools/service-kit/lifecycle.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace tools::service_kit {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::format_duration;

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Terminator::Terminator(std::function<void(int)> on_signal) {
  // Must come before the thread starts, which inherits the mask: sigtimedwait can only collect
  // signals that are blocked, otherwise their default action ends the process.
  BlockStopSignals();
  thread_ = std::jthread([on_signal = std::move(on_signal)](std::stop_token st) {
    sigset_t set = stop_signals();
    while (!st.stop_requested()) {
      // request_stop does not wake sigtimedwait, so the wait is cut into 100 ms ticks; a tick
      // without a signal returns -1 and the loop looks at the stop token again.
      timespec tick{0, 100'000'000};
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        try {
          if (on_signal) on_signal(sig);
        } catch (...) {}
        return;
      }
    }
  });
}

Terminator::~Terminator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// One hook on its thread; done is set when the action has returned.
struct ShutdownHooks::Running {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Status result;
  std::jthread thread;

  bool wait_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock l(m);
    return cv.wait_until(l, t, [this] { return done; });
  }
};

ShutdownHooks::~ShutdownHooks() {
  for (auto& r : running_) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void ShutdownHooks::Register(int order, std::string name, Action action, std::chrono::milliseconds limit) {
  hooks_.push_back({order, std::move(name), std::move(action), limit});
  // The stable sort keeps hooks of equal order in the sequence they were registered.
  std::stable_sort(hooks_.begin(), hooks_.end(), [](const Hook& a, const Hook& b) { return a.order < b.order; });
}

std::vector<std::string> ShutdownHooks::names() const {
  std::vector<std::string> n;
  for (const auto& h : hooks_) n.push_back(h.name);
  return n;
}

Status ShutdownHooks::Run(const ShutdownOptions& o) {
  // Pointers in group and late point into this local vector, so it must not change size below.
  auto hooks = std::move(hooks_);
  hooks_.clear();
  const auto deadline = std::chrono::steady_clock::now() + o.total_limit;
  // The hooks get a context of their own: the run context has ended already.
  const Ctx all = Ctx().with_timeout(o.total_limit);
  std::optional<Error> first;
  std::vector<std::pair<const Hook*, std::shared_ptr<Running>>> late;
  for (std::size_t i = 0; i < hooks.size();) {
    // Finds the run of equal orders: orders 1, 1, 2 give the groups [0, 2) and [2, 3).
    std::size_t end = i;
    while (end < hooks.size() && hooks[end].order == hooks[i].order) ++end;
    std::vector<std::pair<const Hook*, std::shared_ptr<Running>>> group;
    for (std::size_t k = i; k < end; ++k) {
      const Hook* h = &hooks[k];
      auto limit = h->limit.count() > 0 ? h->limit : o.hook_limit;
      if (o.before) o.before(h->name);
      auto r = std::make_shared<Running>();
      Ctx ctx = all.with_timeout(limit);
      // Action, name and callback are copied into the thread because it can outlive this call, and
      // with it hooks and the options, when Run returns on the overall time-out.
      r->thread = std::jthread([r, action = h->action, ctx, after = o.after, name = h->name, order = h->order, limit] {
        const auto t0 = std::chrono::steady_clock::now();
        Status st;
        try {
          st = action(ctx);
        } catch (const std::exception& e) {
          st = fail(e.what());
        } catch (...) {
          st = fail("unknown exception");
        }
        // Runs before done is set, so time spent in the callback counts towards the hook's limit
        // as Run measures it.
        if (after) {
          try {
            after(HookEnd{name, order, std::chrono::steady_clock::now() - t0, limit, false, &st});
          } catch (...) {}
        }
        std::lock_guard l(r->m);
        r->result = std::move(st);
        r->done = true;
        r->cv.notify_all();
      });
      running_.push_back(r);
      group.emplace_back(h, r);
    }
    // One start time for the whole group keeps the waits from adding up: two hooks with 10 s each
    // are both given up at 10 s, not 20.
    const auto now = std::chrono::steady_clock::now();
    for (auto& [h, r] : group) {
      auto limit = h->limit.count() > 0 ? h->limit : o.hook_limit;
      if (!r->wait_until(std::min(deadline, now + limit))) {
        if (o.after) {
          o.after(HookEnd{h->name, h->order, std::chrono::steady_clock::now() - now, limit, true, nullptr});
        } else if (o.report) {
          o.report(fmt::format("shutdown hook {} did not finish within {}", h->name, format_duration(limit)));
        }
        if (o.overrun_fails && !first) first = Error(fmt::format("shutdown hook {} timed out", h->name));
        late.emplace_back(h, r);
        continue;
      }
      // Read without the lock: the thread writes result before done, and not again afterwards.
      if (!r->result && !first) first = r->result.error().wrap(fmt::format("shutdown hook {} failed", h->name));
    }
    i = end;
  }
  // Hooks left behind may still finish within the overall limit.
  for (auto& [h, r] : late) {
    // Replaces an earlier hook failure; the thread stays in running_ for the destructor to join.
    if (!r->wait_until(deadline))
      return fail(fmt::format("termination timed out after {}", format_duration(o.total_limit)));
    if (!r->result && !first) first = r->result.error().wrap(fmt::format("shutdown hook {} failed", h->name));
  }
  for (auto& r : running_) {
    if (r->thread.joinable()) r->thread.join();
  }
  running_.clear();
  if (first) return fail(*first);
  return {};
}

}  // namespace tools::service_kit
