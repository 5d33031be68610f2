/*
 * Runs the reset code cache against a Redis test database. The first test follows codes from Set
 * to Take and DeleteUserCodes, the second plants malformed codes and foreign values that Take must
 * refuse, and the third drives the counters through Note and Allowed. Some checks go past the
 * cache with raw Redis commands, because what is left in the database matters as much as what the
 * calls return.
 */
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::internal::cache::reset_token_cache {
namespace {

TEST(ResetCodes, OneLiveCodePerUserUsedOnce) {
  ::tools::testing::RedisDb rdb;
  auto cache = NewCache(rdb.client());
  const std::string a = NewCode(), b = NewCode();
  ASSERT_TRUE(IsCodeForm(a)) << a;
  ASSERT_NE(a, b);
  ASSERT_TRUE(cache->Set(::tools::testing::test_ctx(), a, 7));
  ASSERT_TRUE(cache->Set(::tools::testing::test_ctx(), b, 7));  // replaces a
  EXPECT_FALSE(cache->Take(::tools::testing::test_ctx(), a));
  // A code live for user 7 is not handed to user 8.
  auto taken = cache->Set(::tools::testing::test_ctx(), b, 8);
  // The refused Set must also change nothing: the Take that follows still finds user 7 behind b.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().what(), kCodeInUse);
  EXPECT_EQ(*cache->Take(::tools::testing::test_ctx(), b), 7u);
  EXPECT_FALSE(cache->Take(::tools::testing::test_ctx(), b));  // once
  // DBSIZE counts all keys of the database, so 0 also rules out leftovers of the replaced code a.
  EXPECT_EQ(rdb.client()->command(::tools::testing::test_ctx(), {"DBSIZE"})->integer, 0)
      << "the pointer key goes with the code";

  const std::string c = NewCode();
  ASSERT_TRUE(cache->Set(::tools::testing::test_ctx(), c, 9));
  // The call gets the user id and not the code, so it depends on what Set stored for user 9 to
  // find c.
  ASSERT_TRUE(cache->DeleteUserCodes(::tools::testing::test_ctx(), 9));
  EXPECT_FALSE(cache->Take(::tools::testing::test_ctx(), c));
}

// What Take reads is a code record: text of another form is not looked up, and a key holding anything but
// the record of that very code (a bare user id, another code's digest) gives no user.
TEST(ResetCodes, OnlyRecordsOfTheCodeItselfAreTaken) {
  ::tools::testing::RedisDb rdb;
  auto cache = NewCache(rdb.client());
  // The last three miss the form narrowly: 32 characters but upper case, one character too many,
  // and 32 characters of which the last is not a hex digit.
  const std::vector<std::string> malformed = {"",
                                              "abcdef",
                                              "attempts-user:1",
                                              "user:7",
                                              std::string(32, 'A'),
                                              std::string(33, 'a'),
                                              std::string(31, 'a') + "g"};
  for (const auto& bad : malformed) {
    EXPECT_FALSE(IsCodeForm(bad)) << bad;
    auto set = cache->Set(::tools::testing::test_ctx(), bad, 7);
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().what(), "malformed reset code");
    EXPECT_FALSE(cache->Take(::tools::testing::test_ctx(), bad)) << bad;
  }
  const std::string code = NewCode(), other = NewCode();
  ASSERT_TRUE(cache->Set(::tools::testing::test_ctx(), other, 3));
  // The outer star opens the call's result, the inner one the optional value, which is empty for a
  // missing key.
  const std::string other_record = **rdb.client()->get(::tools::testing::test_ctx(), kCodePrefix + other);
  struct Case {
    const char* name;
    std::string stored;
  };
  // These values are written under the code's own key, bypassing Set. The third has a user but
  // nothing after the last colon, the fourth has 64 digits in the digest's place but no user.
  const Case cases[] = {{"a bare user id", "7"},
                        {"another code's record", other_record},
                        {"a record without its digest", "reset-code:7:"},
                        {"no user id", "reset-code::" + std::string(64, '0')}};
  for (const auto& c : cases) {
    ASSERT_TRUE(rdb.client()->command(::tools::testing::test_ctx(), {"SET", kCodePrefix + code, c.stored}));
    EXPECT_FALSE(cache->Take(::tools::testing::test_ctx(), code)) << c.name;
    // A refused value must not be consumed: Take deletes a record when it accepts it, not when it
    // merely reads it.
    EXPECT_EQ(**rdb.client()->get(::tools::testing::test_ctx(), kCodePrefix + code), c.stored)
        << c.name << ": left as it was";
  }
  EXPECT_EQ(*cache->Take(::tools::testing::test_ctx(), other), 3u);
}

TEST(ResetCodes, FailureCountsPerScope) {
  ::tools::testing::RedisDb rdb;
  // Small limits keep the arithmetic visible: a client scope closes at its second Note, a user
  // scope at its first.
  Limits l;
  l.max_failures_per_client = 2;
  l.max_requests_per_user = 1;
  auto cache = NewCache(rdb.client(), l);
  EXPECT_TRUE(*cache->Allowed(::tools::testing::test_ctx(), "client:1.2.3.4"));
  ASSERT_TRUE(cache->Note(::tools::testing::test_ctx(), "client:1.2.3.4"));
  EXPECT_TRUE(*cache->Allowed(::tools::testing::test_ctx(), "client:1.2.3.4"));
  ASSERT_TRUE(cache->Note(::tools::testing::test_ctx(), "client:1.2.3.4"));
  // The count has now reached the limit of 2, and reaching it is enough to be refused; with a
  // count of 1 the scope was still open.
  EXPECT_FALSE(*cache->Allowed(::tools::testing::test_ctx(), "client:1.2.3.4"));
  EXPECT_TRUE(*cache->Allowed(::tools::testing::test_ctx(), "client:5.6.7.8"));
  ASSERT_TRUE(cache->Note(::tools::testing::test_ctx(), "user:3"));
  EXPECT_FALSE(*cache->Allowed(::tools::testing::test_ctx(), "user:3"));
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value shows
  // that the counter exists and will lapse by itself.
  auto ttl = rdb.client()->command(::tools::testing::test_ctx(), {"TTL", std::string(kAttemptsPrefix) + "user:3"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
}

}  // namespace
}  // namespace manager::internal::cache::reset_token_cache
