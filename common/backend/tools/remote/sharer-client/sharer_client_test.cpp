// The sharer client against a loopback manager's sharing routes: request shapes and RemoteError mapping.
#include "common/backend/tools/remote/sharer-client/client.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::sharer_client {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;
namespace se = tools::server_errors;

// Plays the manager's sharing routes and notes each request as one line of text, so a test can
// compare what was sent with what it expected.
struct FakeManager : NotingPeer {
  // The routes sit under prefix, so a base URL with a path can be tested. They are registered
  // before serve() starts answering.
  explicit FakeManager(const std::string& prefix) {
    auto& g = e.group(prefix + "/api/module/v1/sharing/user/:user_id");
    // One handler serves the five routes. It captures this, and so reads status when a request
    // arrives, which lets a test change it after construction.
    auto answer = [this](Context& c) {
      // Noted before the status check, so refused requests are recorded too. A request without a
      // body leaves two spaces between path and module name.
      note(c.method() + " " + c.path() + " " + c.body() + " " + std::string(c.header("Module-Name")) + " " +
           std::string(c.header("Module-Token")));
      if (status != 200) return c.json(status, {{"code", "forbidden"}, {"message", "no"}});
      if (c.method() == "DELETE") return c.status(200);  // empty body
      // The null time_remain must decode to an empty optional, and the unknown member "extra" must
      // not make decoding fail.
      c.json(200, {{"space", 3},
                   {"source_id", 8},
                   {"hash", "abc"},
                   {"shared_type", "unlimited"},
                   {"time_remain", nullptr},
                   {"user_access_info", {{"user_id", 4}}},
                   {"extra", 1}});
    };
    g.POST("", answer);
    g.GET("/space/:space/source/:id", answer);
    g.PUT("/space/:space/source/:id", answer);
    g.DELETE("/space/:space/source/:id", answer);
    g.POST("/space/:space/source/:id/update-url", answer);
    serve();
  }
  // Any value other than 200 makes every route answer the same error object.
  int status = 200;
};

TEST(SharerClient, RequestsAndAnswers) {
  // The base URL's path ends with a slash: joined without a doubled slash.
  FakeManager m("/mgr");
  FakeGateway gw;
  gw.set("manager", m.s->url("/mgr/"));
  auto c = NewSharedHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "k", FastOptions());
  platform::Ctx ctx;
  ShareRequest req{.space = 3,
                   .source_id = 8,
                   .shared_type = "unlimited",
                   .password = std::nullopt,
                   .time_limit_type = "",
                   .time_limit_number = 0,
                   .datasets = {1, 2}};
  auto made = c->Share(ctx, 4, req);
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ(made->hash, "abc");
  EXPECT_FALSE(made->time_remain);
  ASSERT_TRUE(c->GetSharedInfo(ctx, 4, 3, 8));
  ASSERT_TRUE(c->Update(ctx, 4, 3, 8, req));
  ASSERT_TRUE(c->UpdateURL(ctx, 4, 3, 8, req));
  ASSERT_TRUE(c->Delete(ctx, 4, 3, 8)) << "an empty 200 answer is success";
  // Members appear in the order of the request's own fields, and the unset password is sent as
  // null, not left out.
  const std::string body =
      R"({"space":3,"source_id":8,"shared_type":"unlimited","password":null,"time_limit_type":"","time_limit_number":0,"datasets":[1,2]})";
  // The notes come back in call order, one for each of the five calls, so a repeated or missing
  // request would fail the comparison.
  EXPECT_EQ(m.taken(),
            (std::vector<std::string>{
                "POST /mgr/api/module/v1/sharing/user/4 " + body + " dashboard k",
                "GET /mgr/api/module/v1/sharing/user/4/space/3/source/8  dashboard k",
                "PUT /mgr/api/module/v1/sharing/user/4/space/3/source/8 " + body + " dashboard k",
                "POST /mgr/api/module/v1/sharing/user/4/space/3/source/8/update-url " + body + " dashboard k",
                "DELETE /mgr/api/module/v1/sharing/user/4/space/3/source/8  dashboard k"}));
}

// First a manager that answers with something other than 200, then one that cannot be reached; the
// two must end in different error types.
TEST(SharerClient, FailureMapping) {
  platform::Ctx ctx;
  struct Case {
    int status;
    // Takes the interface, so one table can hold calls to different methods.
    std::function<platform::Status(SharerHTTPClient&)> call;
    std::string want_body;
  };
  // Drops the value of a Result, so that calls returning ShareResponse fit the same Status
  // signature as Delete.
  auto st = [](auto r) -> platform::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  std::vector<Case> cases{
      {403, [&](auto& c) { return st(c.Update(ctx, 4, 3, 8, {})); }, R"({"code":"forbidden","message":"no"})"},
      {404, [&](auto& c) { return c.Delete(ctx, 4, 3, 8); }, R"({"code":"forbidden","message":"no"})"},
      {201, [&](auto& c) { return st(c.GetSharedInfo(ctx, 4, 3, 8)); }, ""},  // below 400: no body kept
  };
  // Each case gets its own manager, gateway and client, so nothing carries over from one status to
  // the next. The base URL has no path this time.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    FakeManager m("");
    m.status = k.status;
    FakeGateway gw;
    gw.set("manager", m.s->url(""));
    auto c = NewSharedHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "k", FastOptions());
    auto r = k.call(*c);
    ASSERT_FALSE(r);
    // The error must carry the typed RemoteError, not just its text, because callers read the
    // status and body from it.
    auto* re = r.error().find<se::RemoteError>();
    ASSERT_NE(re, nullptr) << r.error().what();
    EXPECT_EQ(re->HTTPStatusCode, k.status);
    EXPECT_EQ(re->Body, k.want_body);
    EXPECT_EQ(r.error().what(), "httpStatusCode: " + std::to_string(k.status) + ", body: " + k.want_body);
  }
  // Nothing listens at this address, so no status exists to pass on. The client reports its own
  // ServiceError with 502 instead of a RemoteError.
  FakeGateway gw;
  gw.set("manager", ClosedAddress());
  auto c = NewSharedHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "k", FastOptions());
  auto r = c->Share(ctx, 1, {});
  ASSERT_FALSE(r);
  auto* e = r.error().find<se::ServiceError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Title, "Manager can't be reached");
  EXPECT_EQ(e->HttpCode, 502);
}

}  // namespace
}  // namespace tools::remote::sharer_client
