#include "services/renderer/internal/selenium-server/resource_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace services::renderer::selenium_server {
namespace {

using IntPool = ResourcePool<int>;

TEST(ResourcePool, TakesTheResourceHandedBackLastAndCountsAcquisitions) {
  int made = 0;
  std::vector<int> ended;
  auto pool = IntPool::Make([&](const Ctx&) -> Result<std::unique_ptr<int>> { return std::make_unique<int>(++made); },
                            [&](int& r) { ended.push_back(r); }, 3);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->CreateResource(Ctx()));  // idle: 1, 2
  Ctx ctx;
  auto a = pool->Acquire(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, 2) << "the warmest idle resource first";
  auto b = pool->Acquire(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(**b, 1);
  auto c = pool->Acquire(ctx);  // made on demand, within the maximum
  ASSERT_TRUE(c);
  EXPECT_EQ(**c, 3);
  b->Release();
  a->Release();
  c->Destroy();
  EXPECT_EQ(ended, std::vector<int>{3});
  // One at a time, the same resource serves every request.
  for (int i = 0; i < 3; ++i) {
    auto h = pool->Acquire(ctx);
    ASSERT_TRUE(h);
    EXPECT_EQ(**h, 2);
  }
  auto s = pool->Stat();
  EXPECT_EQ(s.acquire_count, 6);
  EXPECT_EQ(s.idle_resources, 2);
  EXPECT_EQ(s.acquired_resources, 0);
  EXPECT_EQ(s.empty_acquire_count, 0);
  pool->Close();
  EXPECT_EQ(ended, (std::vector<int>{3, 1, 2}));
}

}  // namespace
}  // namespace services::renderer::selenium_server
