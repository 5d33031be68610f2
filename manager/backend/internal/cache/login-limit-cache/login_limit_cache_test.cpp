#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/redis_db.hpp"

namespace manager::internal::cache::login_limit_cache {
namespace {

namespace se = ::tools::server_errors;

// A failed attempt counts even when the request ended before it was recorded (a client that hangs up right
// after a wrong password), while the check before an attempt runs under the request's context.
TEST(LoginLimit, AFailureIsCountedAfterTheRequestEnded) {
  ::tools::testing::RedisDb rdb;
  auto limit = NewCache(rdb.client(), Limits{.max_failures_per_name = 2, .max_failures_per_client = 10});
  const auto ctx = ::tools::testing::test_ctx();
  auto [ended, cancel] = ctx.with_cancel();
  cancel();

  const Error wrong = se::ServiceError("unauthorized", "Wrong credentials", "", 401).error();
  const Error outage = ::tools::platform::Error("connection refused");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(limit->Check(ctx, "api", "ann", "10.0.0.1")) << i;
    limit->Record(ended, "api", "ann", "10.0.0.1", &wrong);
    limit->Record(ended, "api", "ann", "10.0.0.1", &outage);  // not the caller's fault: not counted
  }
  auto refused = limit->Check(ctx, "api", "ann", "10.0.0.2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(se::find_service_error(refused.error())->HttpCode, 429);
  EXPECT_TRUE(limit->Check(ctx, "api", "bob", "10.0.0.1")) << "the address is below its own limit";

  auto not_read = limit->Check(ended, "api", "bob", "10.0.0.1");
  ASSERT_FALSE(not_read);
  EXPECT_TRUE(not_read.error().is<::tools::platform::ContextCanceled>()) << not_read.error().what();

  // A success clears the name's count, whatever became of the request.
  limit->Record(ended, "api", "ann", "10.0.0.1", nullptr);
  EXPECT_TRUE(limit->Check(ctx, "api", "ann", "10.0.0.2"));
}

}  // namespace
}  // namespace manager::internal::cache::login_limit_cache
