/*
 * Checks Termination with a real SIGTERM sent to the test process and with Cancel, covering hook
 * order, the limit per hook and the overall limit. Log lines are collected in Lines and searched
 * for the expected text.
 */
#include "manager/backend/internal/di/termination.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace manager::internal::di {
namespace {

// Collects log lines under a lock, since hook threads and the signal thread log concurrently. The
// sink keeps a pointer to this object, so it has to outlive the Termination that uses it.
struct Lines {
  std::mutex m;
  std::vector<std::string> v;
  Termination::Log sink() {
    return [this](const std::string& s) {
      std::lock_guard l(m);
      v.push_back(s);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard l(m);
    for (auto& s : v)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(Termination, HooksRunByOrderAfterTheSignal) {
  Lines lines;
  // The constructor blocks SIGTERM in this thread, so it must precede the kill below, which would
  // otherwise end the test process.
  Termination t(lines.sink(), lines.sink());
  std::mutex m;
  std::vector<std::string> order;
  auto rec = [&](std::string n) {
    // n is captured by value because the action runs long after rec has returned.
    return [&, n](const Ctx&) {
      std::lock_guard l(m);
      order.push_back(n);
    };
  };
  t.Register(4, "serviceRegistry", rec("4"));
  t.Register(2, "HTTPServer", rec("2"));
  t.Register(1, "RabbitMQServer", rec("1"));
  t.Register(3, "wsService", rec("3"));
  EXPECT_FALSE(t.context().done());
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(t.Wait());
  EXPECT_TRUE(t.context().done());
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(lines.has("registered hook finished termination in "));
  EXPECT_TRUE(lines.has("(out of maximum 10s) for component: \"HTTPServer\" (order: 2)"));
}

TEST(Termination, SlowHookIsLeftBehindAndTheTotalLimitReported) {
  Lines lines;
  TerminationOptions o{.hook_limit = std::chrono::milliseconds(50),
                       .total_limit = std::chrono::milliseconds(300),
                       .watch_signals = false};
  {
    Termination t(lines.sink(), lines.sink(), o);
    std::atomic<bool> second{false};
    t.Register(1, "slow", [](const Ctx&) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
    t.Register(2, "next", [&](const Ctx&) { second = true; });
    t.Cancel();
    // The slow hook is given up at 50 ms, "next" runs, and the final wait sees the slow one end at
    // about 150 ms, inside the 300 ms.
    ASSERT_TRUE(t.Wait());  // the slow hook finished within the overall limit
    EXPECT_TRUE(second);
    EXPECT_TRUE(lines.has("registered hook timed out after 50ms for component: \"slow\" (order: 1)"));
  }
  {
    Termination t(lines.sink(), lines.sink(), o);
    t.Register(1, "stuck", [](const Ctx&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    // A throwing hook counts as finished, so the time-out reported below is due to "stuck" alone,
    // which needs 500 ms of the 300 ms allowed.
    t.Register(1, "failing", [](const Ctx&) { throw std::runtime_error("no"); });
    t.Cancel();
    auto st = t.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "termination timed out after 300ms");
    EXPECT_TRUE(lines.has("for component: \"failing\" (order: 1): no"));
  }
}

}  // namespace
}  // namespace manager::internal::di
