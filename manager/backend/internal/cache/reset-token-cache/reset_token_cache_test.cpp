#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/redis_db.hpp"

namespace manager::internal::cache::reset_token_cache {
namespace {

TEST(ResetCodes, OneLiveCodePerUserUsedOnce) {
  ::tools::testing::RedisDb rdb;
  auto cache = NewCache(rdb.client());
  ASSERT_TRUE(cache->Set("aaaaaa", 7));
  ASSERT_TRUE(cache->Set("bbbbbb", 7));  // replaces aaaaaa
  EXPECT_FALSE(cache->Take("aaaaaa"));
  // A code live for user 7 is not handed to user 8.
  auto taken = cache->Set("bbbbbb", 8);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().what(), kCodeInUse);
  EXPECT_EQ(*cache->Take("bbbbbb"), 7u);
  EXPECT_FALSE(cache->Take("bbbbbb"));  // once
  EXPECT_EQ(cache->Set("", 7).error().what(), "empty token");
  auto ttl = rdb.client()->command({"TTL", "reset-password-user-7"});
  EXPECT_FALSE(ttl && ttl->integer > 0) << "the pointer key goes with the code";

  ASSERT_TRUE(cache->Set("cccccc", 9));
  ASSERT_TRUE(cache->DeleteUserCodes(9));
  EXPECT_FALSE(cache->Take("cccccc"));
  ASSERT_TRUE(rdb.client()->command({"SET", "reset-password-dddddd", "x"}));
  auto bad = cache->Take("dddddd");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("reset_token_cache Cache Get ParseUint failed"), std::string::npos);
}

TEST(ResetCodes, FailureCountsPerScope) {
  ::tools::testing::RedisDb rdb;
  Limits l;
  l.max_failures_per_client = 2;
  l.max_requests_per_user = 1;
  auto cache = NewCache(rdb.client(), l);
  EXPECT_TRUE(*cache->Allowed("client:1.2.3.4"));
  ASSERT_TRUE(cache->Note("client:1.2.3.4"));
  EXPECT_TRUE(*cache->Allowed("client:1.2.3.4"));
  ASSERT_TRUE(cache->Note("client:1.2.3.4"));
  EXPECT_FALSE(*cache->Allowed("client:1.2.3.4"));
  EXPECT_TRUE(*cache->Allowed("client:5.6.7.8"));
  ASSERT_TRUE(cache->Note("user:3"));
  EXPECT_FALSE(*cache->Allowed("user:3"));
  auto ttl = rdb.client()->command({"TTL", "reset-password-attempts-user:3"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
}

}  // namespace
}  // namespace manager::internal::cache::reset_token_cache
