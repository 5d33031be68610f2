// The request chain's steps on a served engine: recovery, timing and counting, token masking.
#include "gateway/api/v1/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace gateway::api::v1::middleware {
namespace {

using tools::http::Context;

// The cases cover an empty query, a token alone, one between other parameters, and a repeated
// token beside the similar name "tokens", which must stay readable.
TEST(Middleware, MaskToken) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"token=abc", "token=***"},
                                         {"a=1&token=abc&b=2", "a=1&token=***&b=2"},
                                         {"tokens=1&token=x&token=y", "tokens=1&token=***&token=***"}})
    EXPECT_EQ(mask_token(c.in), c.out) << c.in;
}

TEST(Middleware, RecoverTimesAndCounts) {
  auto out = std::make_shared<tools::logging::MemoryWriter>();
  auto log = tools::logging::new_logger();
  log->set_output(out);
  // Declared before the engine and the server, hence destroyed after them, because the callbacks
  // hold these counters by reference.
  int success = 0, failed = 0, timed = 0;
  ExecutionTimeEnd end(RequestStats{.AppendNetworkTime = [&](std::chrono::nanoseconds) { ++timed; },
                                    .IncSuccessRequests = [&] { ++success; },
                                    .IncFailedRequests = [&] { ++failed; }});
  RecoveryMiddleware rec(log);
  ExecutionTimeStart start;
  tools::http::Engine e;
  // Registered first, so it wraps the other steps and logs the 500 that Recover has set by then.
  e.use(AccessLog(log));
  e.use([&](Context& c) { start.Handle(c); });
  e.use([&](Context& c) { rec.Recover(c); });
  auto stats = [&](Context& c) { end.Handle(c); };
  // Throws before the stats step gets its turn, so this request is neither timed nor counted.
  e.GET("/panic", {[](Context&) -> void { throw std::runtime_error("boom"); }, stats});
  // Leaves the status unset, which ExecutionTimeEnd sees as below 400.
  e.GET("/quiet", {[](Context& c) { c.next(); }, stats});
  // Returns without calling next(), yet the stats step still runs: the engine goes on to the
  // following handler unless the chain is aborted.
  e.GET("/missing", {[](Context& c) { c.status(404); }, stats});
  tools::http::testing::TestServer s(e, {.handler_threads = 1});
  auto http = tools::http::testing::no_redirect_client();
  auto r = http.get(tools::platform::Ctx(), s.url("/panic"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "RecoveryMiddleware Recover: boom");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(http.get(tools::platform::Ctx(), s.url("/quiet?token=secret1")));
  ASSERT_TRUE(http.get(tools::platform::Ctx(), s.url("/missing")));
  EXPECT_EQ(success, 1) << "an unset status counts as 200";
  EXPECT_EQ(failed, 1);
  // Two of the three requests, /quiet and /missing, reach the stats step.
  EXPECT_EQ(timed, 2);
  // The query value must not appear anywhere in the captured log, while the next check proves that
  // the request itself was logged in masked form.
  EXPECT_EQ(out->text().find("secret1"), std::string::npos);
  EXPECT_NE(out->text().find("GET /quiet token=***"), std::string::npos) << out->text();
  EXPECT_NE(out->text().find("RecoveryMiddleware Recover boom"), std::string::npos);
}

}  // namespace
}  // namespace gateway::api::v1::middleware
