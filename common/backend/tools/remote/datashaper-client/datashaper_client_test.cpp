// The datashaper client against a loopback datashaper: open / call / close, and the error mapping.
#include "common/backend/tools/remote/datashaper-client/client.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::datashaper_client {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;
namespace se = tools::server_errors;

// Datashaper's routes: opening has no trailing slash (the client's slashed path is redirected with 307).
struct FakeDatashaper : NotingPeer {
  FakeDatashaper() {
    e.POST("/api/v1/py-script", [this](Context& c) {
      std::string token(c.header("Module-Token"));
      note(c.method() + " " + c.path() + " " + c.body() + " " + std::string(c.header("Module-Name")) +
           (token.empty() ? "" : " token=" + token));
      auto code = c.json_body()->value("pyCode", "");
      if (code == "syntax error") return c.json(400, {{"error", "invalid syntax"}});
      if (code == "missing") return c.json(404, {{"error", "no such module"}});
      if (code == "garbled") return c.data(400, "text/plain", "oops");
      if (code == "crash") return c.json(500, {{"error", "x"}});
      c.json(200, {{"uid", "u-1"}});
    });
    e.POST("/api/v1/py-script/:uid", [this](Context& c) {
      note(c.method() + " " + c.path() + " " + c.body());
      if (c.param("uid") == "slow")  // datashaper's answer for a call past its limit
        return c.json(400, {{"code", "bad request"},
                            {"httpCode", 400},
                            {"title", "Bad request"},
                            {"message", "bad arguments"},
                            {"error", "script call exceeded the time limit of 1m0s"}});
      if (c.param("uid") == "gone") return c.json(404, {{"error", "daemon not found by uid: gone"}});
      c.json(200, {{"results",
                    {{{"result", 1}, {"error", ""}},
                     {{"result", nullptr}, {"error", "ZeroDivisionError"}},
                     {{"result", "c"}}}}});
    });
    e.DELETE("/api/v1/py-script/:uid", [this](Context& c) {
      note(c.method() + " " + c.path());
      if (c.param("uid") != "u-1") return c.json(404, {{"error", "unknown"}});
      c.status(200);
    });
    serve();
  }
};

TEST(DatashaperClient, SendsTheModuleSecretWhenSet) {
  FakeDatashaper ds;
  FakeGateway gw;
  gw.set("datashaper", ds.s->url(""));
  auto c = NewClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "manager", FastOptions(), "s3cret");
  ASSERT_TRUE(c->OpenScript(platform::Ctx(), "x = 1"));
  EXPECT_EQ(ds.taken(),
            (std::vector<std::string>{R"(POST /api/v1/py-script {"pyCode":"x = 1"} manager token=s3cret)"}));
}

TEST(DatashaperClient, OpenCallClose) {
  for (std::string suffix : {"", "/"}) {  // with and without a final slash: the same paths
    SCOPED_TRACE(suffix);
    FakeDatashaper ds;
    FakeGateway gw;
    gw.set("datashaper", ds.s->url(suffix));
    auto c = NewClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "manager", FastOptions());
    platform::Ctx ctx;
    auto open = c->OpenScript(ctx, "def main(a): return a");
    ASSERT_TRUE(open) << open.error().what();
    EXPECT_EQ(open->uid, "u-1");
    auto exec = c->ExecScript(ctx, "u-1", "main", {{1, 2}, {3, 0}, {"c"}});
    ASSERT_TRUE(exec) << exec.error().what();
    ASSERT_EQ(exec->size(), 3u);  // a failed call is a result like the others
    EXPECT_EQ((*exec)[0].result, 1);
    EXPECT_EQ((*exec)[1].error, "ZeroDivisionError");
    EXPECT_EQ((*exec)[2].result, "c");
    EXPECT_TRUE(c->CloseScript(ctx, "u-1"));
    auto close = c->CloseScript(ctx, "nope");
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().what(), "CloseScript return status code: 404 Not Found");
    EXPECT_EQ(ds.taken(),
              (std::vector<std::string>{R"(POST /api/v1/py-script {"pyCode":"def main(a): return a"} manager)",
                                        R"(POST /api/v1/py-script/u-1 {"function":"main","args":[[1,2],[3,0],["c"]]})",
                                        "DELETE /api/v1/py-script/u-1", "DELETE /api/v1/py-script/nope"}));
  }
}

TEST(DatashaperClient, OpenFailures) {
  FakeDatashaper ds;
  FakeGateway gw;
  gw.set("datashaper", ds.s->url(""));
  auto c = NewClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "manager", FastOptions());
  struct Case {
    std::string code;
    std::string want_text;
    int want_http;  // 0: not a ServiceError
  };
  std::vector<Case> cases{
      {"syntax error", "[bad request] - Bad request: invalid syntax, error: ", 400},
      {"missing", "[bad request] - Bad request: no such module, error: ", 400},
      {"crash", "500", 0},
  };
  for (const auto& k : cases) {
    auto r = c->OpenScript(platform::Ctx(), k.code);
    ASSERT_FALSE(r) << k.code;
    EXPECT_EQ(r.error().what(), k.want_text);
    auto* e = r.error().find<se::ServiceError>();
    EXPECT_EQ(e ? e->HttpCode : 0, k.want_http) << k.code;
  }
  // A call datashaper refuses keeps its reason and stays the request's fault; an unknown script does not.
  auto slow = c->ExecScript(platform::Ctx(), "slow", "main", {{1}});
  ASSERT_FALSE(slow);
  auto* refused = slow.error().find<se::ServiceError>();
  ASSERT_NE(refused, nullptr) << slow.error().what();
  EXPECT_EQ(refused->HttpCode, 400);
  EXPECT_EQ(refused->Message, "script call exceeded the time limit of 1m0s");
  auto gone = c->ExecScript(platform::Ctx(), "gone", "main", {{1}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "ExecScript return status code: 404 Not Found");

  auto garbled = c->OpenScript(platform::Ctx(), "garbled");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().find<se::ServiceError>(), nullptr) << "the decoding error itself";

  // Unregistered: the wrapper waits until the context ends; unreachable: three sends. Both 502.
  FakeGateway empty;
  auto off = NewClient(TestHTTP(), TestGatewayClient(empty, TestHTTP()), "manager", FastOptions());
  auto r1 = off->ExecScript(platform::Ctx().with_timeout(200ms), "u", "main", {});
  empty.set("datashaper", ClosedAddress());
  auto r2 = off->CloseScript(platform::Ctx(), "u");
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  for (const auto& e : {r1.error(), r2.error()}) {
    auto* s = e.find<se::ServiceError>();
    ASSERT_NE(s, nullptr) << e.what();
    EXPECT_EQ(s->Type, "bad gateway");
    EXPECT_EQ(s->HttpCode, 502);
    EXPECT_EQ(s->Title, "");
  }
}

}  // namespace
}  // namespace tools::remote::datashaper_client
