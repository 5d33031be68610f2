/*
 * Checks the cache against real time: set, get, drop and expiry, and that setting a key again
 * replaces its deadline. Each test creates the timers before the cache, so the cache is destroyed
 * first.
 */
#include "common/backend/tools/module/cache_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tools::module {
namespace {

using namespace std::chrono_literals;

// An absent key and a failed call both read as nullopt, but the failed call also fails the test.
std::optional<int> get_int(DefaultCacheBackend& c, const std::string& k) {
  auto r = c.GetCache(k);
  EXPECT_TRUE(r);
  if (!r || !*r) return std::nullopt;
  return std::any_cast<int>(**r);
}

TEST(CacheBackend, SetGetDropAndExpiry) {
  platform::TimerService timers;
  DefaultCacheBackend c(timers);
  EXPECT_EQ(get_int(c, "a"), std::nullopt);
  ASSERT_TRUE(c.SetCache("a", 1, 60ms));
  ASSERT_TRUE(c.SetCache("b", 2, 10s));
  EXPECT_EQ(get_int(c, "a"), 1);
  ASSERT_TRUE(c.DropCache("b"));
  ASSERT_TRUE(c.DropCache("never-set"));
  EXPECT_EQ(get_int(c, "b"), std::nullopt);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(get_int(c, "a"), std::nullopt);
  EXPECT_EQ(c.Size(), 0u);  // removed by its timer, not only hidden
}

TEST(CacheBackend, ASecondSetKeepsItsOwnDeadline) {
  platform::TimerService timers;
  DefaultCacheBackend c(timers);
  ASSERT_TRUE(c.SetCache("k", 1, 80ms));
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(c.SetCache("k", 2, 400ms));
  // About 160 ms after the first set: past its 80 ms, yet well before the second deadline at about
  // 440 ms.
  std::this_thread::sleep_for(120ms);  // the first value's time to live has passed
  EXPECT_EQ(get_int(c, "k"), 2);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(get_int(c, "k"), std::nullopt);
}

}  // namespace
}  // namespace tools::module
