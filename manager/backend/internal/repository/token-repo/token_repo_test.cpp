#include "manager/backend/internal/repository/token-repo/token_repo.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend/tools/testing/redis_db.hpp"

namespace manager::internal::repository::token_repo {
namespace {

TEST(TokenRepo, SessionsLiveInTwoKeysWithOneLifetime) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->SetAuthorizedUser("ann", "tok-1", std::chrono::seconds(1800)));
  EXPECT_TRUE(repo->IsSessionExists("tok-1"));
  EXPECT_TRUE(repo->IsUserAuthorized("ann"));
  EXPECT_EQ(*repo->GetUserToken("ann"), "tok-1");
  EXPECT_EQ(*repo->GetUserByToken("tok-1"), "ann");
  for (const char* key : {"ann", "tok-1"}) {
    auto ttl = rdb.client()->command({"TTL", key});
    EXPECT_GT(ttl->integer, 1790);
  }
  ASSERT_TRUE(repo->DeleteAuthorizedUser("tok-1", "ann"));
  EXPECT_FALSE(repo->IsSessionExists("tok-1"));
  auto missing = repo->GetUserToken("ann");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "token_repo Repository GetUserToken Result failed: redis: nil");
  EXPECT_TRUE(repo->DeleteAuthorizedUser("tok-1", "ann"));  // absent keys are no failure
}

TEST(TokenRepo, ReplaceSessionLeavesOneLiveSessionUnderConcurrentLogIns) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->ReplaceSession("bob", "old", std::chrono::seconds(60)));
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j)
        ASSERT_TRUE(repo->ReplaceSession("bob", "t" + std::to_string(i * 100 + j), std::chrono::seconds(60)));
    });
  }
  for (auto& t : logins) t.join();
  auto keys = rdb.client()->command({"KEYS", "*"});
  ASSERT_EQ(keys->elements.size(), 2u);  // "bob" and its one token
  const std::string token = *repo->GetUserToken("bob");
  EXPECT_TRUE(repo->IsSessionExists(token));
  EXPECT_FALSE(repo->IsSessionExists("old"));
  EXPECT_EQ(*repo->GetUserByToken(token), "bob");
}

}  // namespace
}  // namespace manager::internal::repository::token_repo
