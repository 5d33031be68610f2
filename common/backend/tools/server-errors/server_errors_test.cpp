/*
 * Pins the exact text of both error kinds and checks that a ServiceError can still be found after
 * its platform error is wrapped twice.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/server-errors/server_errors.hpp"

using namespace tools::server_errors;
using tools::platform::Error;

TEST(ServiceError, TextForms) {
  ServiceError nf = NotFound("role not found");
  EXPECT_EQ(nf.text(), "[not found] - : role not found");
  // with_source changes nf in place, so the next text gains the suffix.
  nf.with_source(Error("boom"));
  EXPECT_EQ(nf.text(), "[not found] - : role not found, error: boom");
  RemoteError re(404, R"({"code":"not found"})");
  EXPECT_EQ(re.text(), R"(httpStatusCode: 404, body: {"code":"not found"})");
}

TEST(ServiceError, FoundThroughWrapChain) {
  Error e = BadRequest("bad id").error().wrap("pkg useCase Get failed").wrap("handler failed");
  ASSERT_NE(find_service_error(e), nullptr);
  EXPECT_EQ(find_service_error(e)->HttpCode, 400);
  // Each wrap puts its message in front, so the outermost comes first.
  EXPECT_EQ(e.what(), "handler failed: pkg useCase Get failed: [bad request] - Bad request: bad id");
  EXPECT_EQ(find_remote_error(e), nullptr);
}
