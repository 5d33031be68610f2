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
  auto repo = NewTokenRepository(rdb.client(), ::tools::logging::new_logger());
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(repo->SetAuthorizedUser(ctx, 4, "ann", "tok-1", std::chrono::seconds(1800)));
  EXPECT_TRUE(repo->IsSessionExists(ctx, "tok-1", 4));
  EXPECT_FALSE(repo->IsSessionExists(ctx, "tok-1", 5));  // a record of another user
  EXPECT_TRUE(repo->IsUserAuthorized(ctx, "ann"));
  EXPECT_EQ(*repo->GetUserToken(ctx, "ann"), "tok-1");
  EXPECT_EQ(*repo->GetUserByToken(ctx, "tok-1"), "ann");
  for (const char* key : {"user:ann", "session:tok-1"}) {
    auto ttl = rdb.client()->command(::tools::testing::test_ctx(), {"TTL", key});
    EXPECT_GT(ttl->integer, 1790) << key;
  }
  EXPECT_EQ(*rdb.client()->get(::tools::testing::test_ctx(), "session:tok-1"), "4:ann");
  ASSERT_TRUE(repo->DeleteAuthorizedUser(ctx, "tok-1", "ann"));
  EXPECT_FALSE(repo->IsSessionExists(ctx, "tok-1", 4));
  auto missing = repo->GetUserToken(ctx, "ann");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "token_repo Repository GetUserToken Result failed: redis: nil");
  EXPECT_TRUE(repo->DeleteAuthorizedUser(ctx, "tok-1", "ann"));  // absent keys are no failure
  EXPECT_EQ(rdb.client()->command(::tools::testing::test_ctx(), {"DBSIZE"})->integer, 0);
}

// User names and tokens never meet in one key: a user whose name is an ended session's token (or any
// stored key) neither brings that session back nor reads as one.
TEST(TokenRepo, AUserNamedLikeATokenDoesNotReviveIt) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client(), ::tools::logging::new_logger());
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(repo->ReplaceSession(ctx, 4, "ann", "tok-ann", std::chrono::seconds(60)));
  ASSERT_TRUE(repo->DeleteAuthorizedUser(ctx, "tok-ann", "ann"));
  for (const std::string name : {"tok-ann", "session:tok-ann", "user:ann"}) {
    ASSERT_TRUE(repo->ReplaceSession(ctx, 9, name, "tok-" + name, std::chrono::seconds(60)));
    EXPECT_FALSE(repo->IsSessionExists(ctx, "tok-ann", 4)) << name;
    EXPECT_FALSE(*repo->GetSession(ctx, "tok-ann")) << name;
    EXPECT_FALSE(repo->IsSessionExists(ctx, name, 9)) << name;
  }
  // Ending ann's (already ended) session again leaves the others alone.
  ASSERT_TRUE(repo->DeleteAuthorizedUser(ctx, "tok-ann", "ann"));
  EXPECT_TRUE(repo->IsSessionExists(ctx, "tok-tok-ann", 9));
}

TEST(TokenRepo, EndUserSessionsKeepsOnlyTheNamedToken) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client(), ::tools::logging::new_logger());
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(repo->ReplaceSession(ctx, 4, "ann", "t1", std::chrono::seconds(60)));
  ASSERT_TRUE(repo->EndUserSessions(ctx, "ann", "t1"));
  EXPECT_TRUE(repo->IsSessionExists(ctx, "t1", 4));
  ASSERT_TRUE(repo->EndUserSessions(ctx, "ann"));
  EXPECT_FALSE(repo->IsSessionExists(ctx, "t1", 4));
  EXPECT_FALSE(repo->IsUserAuthorized(ctx, "ann"));
  ASSERT_TRUE(repo->EndUserSessions(ctx, "nobody"));
}

TEST(TokenRepo, ReplaceSessionLeavesOneLiveSessionUnderConcurrentLogIns) {
  ::tools::testing::RedisDb rdb;
  auto repo = NewTokenRepository(rdb.client(), ::tools::logging::new_logger());
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(repo->ReplaceSession(ctx, 2, "bob", "old", std::chrono::seconds(60)));
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j)
        ASSERT_TRUE(repo->ReplaceSession(ctx, 2, "bob", "t" + std::to_string(i * 100 + j), std::chrono::seconds(60)));
    });
  }
  for (auto& t : logins) t.join();
  auto keys = rdb.client()->command(::tools::testing::test_ctx(), {"KEYS", "*"});
  ASSERT_EQ(keys->elements.size(), 2u);  // "bob" and its one token
  const std::string token = *repo->GetUserToken(ctx, "bob");
  EXPECT_TRUE(repo->IsSessionExists(ctx, token, 2));
  EXPECT_FALSE(repo->IsSessionExists(ctx, "old", 2));
  EXPECT_EQ(*repo->GetUserByToken(ctx, token), "bob");
}

// A call runs under the caller's context: one that ends while the call waits for the store ends the call with
// the context's error, well before the store's own waits would give up.
TEST(TokenRepo, TheCallersContextEndsTheCall) {
  ::tools::testing::RedisDb rdb;
  auto options = rdb.options();
  options.pool_size = 1;
  options.acquire_timeout = std::chrono::minutes(5);
  auto client = ::tools::redis::Client::create(options);
  auto repo = NewTokenRepository(client, ::tools::logging::new_logger());
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(repo->ReplaceSession(ctx, 4, "ann", "tok-1", std::chrono::seconds(60)));

  auto [cancelled, cancel] = ctx.with_cancel();
  cancel();
  auto gone = repo->GetSession(cancelled, "tok-1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<::tools::platform::ContextCanceled>()) << gone.error().what();
  EXPECT_FALSE(repo->IsSessionExists(cancelled, "tok-1", 4));

  // The only connection is held here, so the call below waits for it until its deadline passes.
  auto held = client->with_conn(ctx, [&](::tools::redis::Conn&) -> ::tools::platform::Status {
    auto late = repo->ReplaceSession(ctx.with_timeout(std::chrono::milliseconds(200)), 4, "ann", "tok-2",
                                     std::chrono::seconds(60));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_TRUE(late.error().is<::tools::platform::DeadlineExceeded>()) << late.error().what();
    }
    return {};
  });
  ASSERT_TRUE(held);
  EXPECT_TRUE(repo->IsSessionExists(ctx, "tok-1", 4)) << "the ended call changed nothing";
}

}  // namespace
}  // namespace manager::internal::repository::token_repo
