/*
 * Turns a stop signal or Cancel into the end of a context, then runs the registered hooks in Wait.
 * A signal thread started by the constructor cancels the context; Wait sleeps until then, groups
 * the hooks by order and gives each a thread. Hooks that overrun their limit are set aside while
 * later orders start, and are waited for once more at the end. The destructor joins whatever is
 * still running.
 */
#include "manager/backend/internal/di/termination.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace manager::internal::di {

using ::tools::platform::fail;
using ::tools::platform::format_duration;

// sigtimedwait needs the signals blocked: an unblocked SIGTERM would take its default action and
// end the process.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Termination::Termination(Log info, Log error, TerminationOptions options)
    : info_(std::move(info)), error_(std::move(error)), opts_(options) {
  auto [ctx, cancel] = Ctx().with_cancel();
  ctx_ = ctx;
  cancel_ = cancel;
  if (opts_.watch_signals) {
    // Blocked before the thread starts, so that the thread inherits the mask.
    BlockStopSignals();
    signals_ = std::jthread([this](std::stop_token st) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      // Zero seconds and 100,000,000 ns, so the loop notices a stop request or Cancel within about
      // 100 ms. A timed-out wait returns -1, which matches neither signal.
      const timespec poll{0, 100'000'000};
      while (!st.stop_requested() && !ctx_.done()) {
        int sig = sigtimedwait(&set, nullptr, &poll);
        if (sig == SIGINT || sig == SIGTERM) {
          if (info_)
            info_(fmt::format("received signal {}, shutting down", sig == SIGINT ? "interrupt" : "terminated"));
          cancel_();
          return;
        }
      }
    });
  }
}

Termination::~Termination() {
  cancel_();
  if (signals_.joinable()) {
    signals_.request_stop();
    signals_.join();
  }
  // Hook threads use by_order_, the log functions and the options, so they must end before the
  // members go. A hook that is still running holds up the destructor until it returns.
  for (auto& t : runners_) {
    if (t.joinable()) t.join();
  }
}

void Termination::Cancel() { cancel_(); }

void Termination::Register(int order, std::string name, Action action) {
  std::lock_guard l(m_);
  hooks_.push_back({order, std::move(name), std::move(action)});
}

std::string Termination::describe(const std::string& name, int order) {
  return fmt::format("component: \"{}\" (order: {})", name, order);
}

Status Termination::Wait() {
  {
    // Nothing notifies cv and the predicate stays false, so the loop is left only through the end
    // of the context; the hour merely bounds a single wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    while (!ctx_.done()) ctx_.wait_for(l, cv, std::chrono::hours(1), [] { return false; });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + opts_.total_limit;

  auto& by_order = by_order_;
  {
    std::lock_guard l(m_);
    // The map is filled completely before any thread starts, because the threads keep pointers to
    // its hooks and a later push_back could move them.
    for (auto& h : hooks_) by_order[h.order].push_back(h);
  }
  // The hooks get a context of their own: the run context has ended already.
  const Ctx hook_ctx;
  std::vector<std::shared_future<void>> pending;
  for (auto& [order, hooks] : by_order) {
    std::vector<std::pair<const Hook*, std::shared_future<void>>> running;
    for (const auto& h : hooks) {
      auto done = std::make_shared<std::promise<void>>();
      std::shared_future<void> f = done->get_future().share();
      const Hook* hp = &h;
      runners_.emplace_back([this, hp, done, hook_ctx] {
        const auto t0 = std::chrono::steady_clock::now();
        // An exception leaving the thread function would terminate the process. Caught here, a
        // failed hook still reaches set_value and counts as finished.
        try {
          hp->action(hook_ctx);
          if (info_) {
            info_(fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                              format_duration(std::chrono::steady_clock::now() - t0), format_duration(opts_.hook_limit),
                              describe(hp->name, hp->order)));
          }
        } catch (const std::exception& e) {
          if (error_) {
            error_(fmt::format("registered hook failed after {} for {}: {}",
                               format_duration(std::chrono::steady_clock::now() - t0), describe(hp->name, hp->order),
                               e.what()));
          }
        } catch (...) {
          if (error_) error_(fmt::format("registered hook failed for {}", describe(hp->name, hp->order)));
        }
        done->set_value();
      });
      running.emplace_back(hp, f);
    }
    // One limit for all hooks of this order, cut off by the overall deadline. With the defaults,
    // an order started 25 s in is waited for until 30 s, not 35 s.
    const auto limit = std::chrono::steady_clock::now() + opts_.hook_limit;
    for (auto& [hp, f] : running) {
      if (f.wait_until(std::min(limit, deadline)) != std::future_status::ready) {
        if (error_) {
          error_(fmt::format("registered hook timed out after {} for {}", format_duration(opts_.hook_limit),
                             describe(hp->name, hp->order)));
        }
        pending.push_back(f);
      }
    }
  }
  // Hooks left behind may still finish within the overall limit.
  for (auto& f : pending) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      return fail(fmt::format("termination timed out after {}", format_duration(opts_.total_limit)));
    }
  }
  // By now each hook has set its promise, the last step of its thread, so these joins return
  // promptly.
  for (auto& t : runners_) t.join();
  runners_.clear();
  return {};
}

}  // namespace manager::internal::di
