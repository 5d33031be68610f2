#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/backend/tools/thread-safe-set/thread_safe_set.hpp"

namespace tools::thread_safe_set {
namespace {

TEST(ThreadSafeSet, OperationsAndConcurrentUse) {
  ThreadSafeSet<int> s{1, 2};
  EXPECT_TRUE(s.Contains(1));
  EXPECT_FALSE(s.Insert(2));
  EXPECT_TRUE(s.Insert(3));
  EXPECT_TRUE(s.Erase(1));
  EXPECT_FALSE(s.Erase(1));
  auto snap = s.Snapshot();
  EXPECT_EQ(std::set<int>(snap.begin(), snap.end()), (std::set<int>{2, 3}));

  // Writers and readers at once: every insert lands, nothing is lost or duplicated.
  ThreadSafeSet<int> big;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          big.Insert(t * 1000 + i);
          (void)big.Contains(i);
          big.ForEach([](int) {});
        }
      });
    }
  }
  EXPECT_EQ(big.Size(), 4000u);
}

TEST(ThreadSafeSet, ForEachAsyncDoesNotWait) {
  ThreadSafeSet<std::shared_ptr<int>> s{std::make_shared<int>(1), std::make_shared<int>(2)};
  std::latch release(1);
  std::latch done(2);
  std::atomic<int> sum{0};
  std::vector<std::jthread> pool;
  s.ForEachAsync([&](std::function<void()> t) { pool.emplace_back(std::move(t)); },
                 [&](const std::shared_ptr<int>& v) {
                   release.wait();
                   sum += *v;
                   done.count_down();
                 });
  EXPECT_EQ(sum.load(), 0);            // returned while every task still waits
  s.Insert(std::make_shared<int>(5));  // the lock is free again
  release.count_down();
  done.wait();
  EXPECT_EQ(sum.load(), 3);
}

}  // namespace
}  // namespace tools::thread_safe_set
