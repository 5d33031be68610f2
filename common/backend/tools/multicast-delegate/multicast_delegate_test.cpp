#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/backend/tools/multicast-delegate/multicast_delegate.hpp"

namespace tools::multicast_delegate {
namespace {

TEST(MultiCastDelegate, OneResultPerFunctionRunInParallel) {
  MultiCastDelegate<int, int> empty;
  EXPECT_TRUE(empty.Broadcast(1).empty());

  // Every function waits for all the others, which only completes when they run at the same time.
  MultiCastDelegate<int, int> d;
  std::latch all_started(3);
  for (int i = 0; i < 3; ++i) {
    d.Bind([&all_started, i](const int& x) {
      all_started.arrive_and_wait();
      return x * 10 + i;
    });
  }
  auto r = d.Broadcast(4);
  EXPECT_EQ(std::multiset<int>(r.begin(), r.end()), (std::multiset<int>{40, 41, 42}));
}

TEST(MultiCastDelegate, ResultsComeInFinishingOrderAndThrowersStillAnswer) {
  MultiCastDelegate<int, std::string> d;
  // The slow function finishes only after both others have answered.
  std::atomic<int> others_done{0};
  d.Bind([&](const int&) {
    while (others_done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::string("slow");
  });
  d.Bind([&](const int&) -> std::string {
    ++others_done;
    throw std::runtime_error("boom");
  });
  d.Bind([&](const int&) {
    ++others_done;
    return std::string("fast");
  });
  auto r = d.Broadcast(0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.back(), "slow");
  EXPECT_EQ(std::count(r.begin(), r.end(), ""), 1);

  // With an executor the tasks run there.
  tools::platform::Executor pool({.name = "mc-test", .threads = 2});
  MultiCastDelegate<int, int> e(&pool);
  e.Bind([&pool](const int& x) { return pool.on_worker() ? x + 1 : -1; });
  e.Bind([&pool](const int& x) { return pool.on_worker() ? x + 2 : -1; });
  auto er = e.Broadcast(1);
  EXPECT_EQ(std::set<int>(er.begin(), er.end()), (std::set<int>{2, 3}));

  // A stopped executor refuses the tasks: the broadcast still answers once per function, with empty results.
  pool.stop();
  auto refused = e.Broadcast(1);
  EXPECT_EQ(refused, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace tools::multicast_delegate
