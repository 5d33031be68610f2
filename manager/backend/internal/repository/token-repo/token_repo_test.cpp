#include "manager/backend/internal/repository/token-repo/token_repo.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::internal::repository::token_repo {
namespace {

TEST(TokenRepo, SessionsLiveInTwoKeysWithOneLifetime) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->SetAuthorizedUser(4, "ann", "tok-1", std::chrono::seconds(1800)));
  EXPECT_TRUE(repo->IsSessionExists("tok-1", 4));
  EXPECT_FALSE(repo->IsSessionExists("tok-1", 5));  // a record of another user
  EXPECT_TRUE(repo->IsUserAuthorized("ann"));
  EXPECT_EQ(*repo->GetUserToken("ann"), "tok-1");
  EXPECT_EQ(*repo->GetUserByToken("tok-1"), "ann");
  for (const char* key : {"user:ann", "session:tok-1"}) {
    auto ttl = rdb.client()->command(::tools::testing::test_ctx(), {"TTL", key});
    EXPECT_GT(ttl->integer, 1790) << key;
  }
  EXPECT_EQ(*rdb.client()->get(::tools::testing::test_ctx(), "session:tok-1"), "4:ann");
  ASSERT_TRUE(repo->DeleteAuthorizedUser("tok-1", "ann"));
  EXPECT_FALSE(repo->IsSessionExists("tok-1", 4));
  auto missing = repo->GetUserToken("ann");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "token_repo Repository GetUserToken Result failed: redis: nil");
  EXPECT_TRUE(repo->DeleteAuthorizedUser("tok-1", "ann"));  // absent keys are no failure
  EXPECT_EQ(rdb.client()->command(::tools::testing::test_ctx(), {"DBSIZE"})->integer, 0);
}

// User names and tokens never meet in one key: a user whose name is an ended session's token (or any
// stored key) neither brings that session back nor reads as one.
TEST(TokenRepo, AUserNamedLikeATokenDoesNotReviveIt) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->ReplaceSession(4, "ann", "tok-ann", std::chrono::seconds(60)));
  ASSERT_TRUE(repo->DeleteAuthorizedUser("tok-ann", "ann"));
  for (const std::string name : {"tok-ann", "session:tok-ann", "user:ann"}) {
    ASSERT_TRUE(repo->ReplaceSession(9, name, "tok-" + name, std::chrono::seconds(60)));
    EXPECT_FALSE(repo->IsSessionExists("tok-ann", 4)) << name;
    EXPECT_FALSE(*repo->GetSession("tok-ann")) << name;
    EXPECT_FALSE(repo->IsSessionExists(name, 9)) << name;
  }
  // Ending ann's (already ended) session again leaves the others alone.
  ASSERT_TRUE(repo->DeleteAuthorizedUser("tok-ann", "ann"));
  EXPECT_TRUE(repo->IsSessionExists("tok-tok-ann", 9));
}

TEST(TokenRepo, EndUserSessionsKeepsOnlyTheNamedToken) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->ReplaceSession(4, "ann", "t1", std::chrono::seconds(60)));
  ASSERT_TRUE(repo->EndUserSessions("ann", "t1"));
  EXPECT_TRUE(repo->IsSessionExists("t1", 4));
  ASSERT_TRUE(repo->EndUserSessions("ann"));
  EXPECT_FALSE(repo->IsSessionExists("t1", 4));
  EXPECT_FALSE(repo->IsUserAuthorized("ann"));
  ASSERT_TRUE(repo->EndUserSessions("nobody"));
}

TEST(TokenRepo, ReplaceSessionLeavesOneLiveSessionUnderConcurrentLogIns) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client());
  ASSERT_TRUE(repo->ReplaceSession(2, "bob", "old", std::chrono::seconds(60)));
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j)
        ASSERT_TRUE(repo->ReplaceSession(2, "bob", "t" + std::to_string(i * 100 + j), std::chrono::seconds(60)));
    });
  }
  for (auto& t : logins) t.join();
  auto keys = rdb.client()->command(::tools::testing::test_ctx(), {"KEYS", "*"});
  ASSERT_EQ(keys->elements.size(), 2u);  // "bob" and its one token
  const std::string token = *repo->GetUserToken("bob");
  EXPECT_TRUE(repo->IsSessionExists(token, 2));
  EXPECT_FALSE(repo->IsSessionExists("old", 2));
  EXPECT_EQ(*repo->GetUserByToken(token), "bob");
}

}  // namespace
}  // namespace manager::internal::repository::token_repo
