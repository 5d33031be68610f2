// The analytics-server client against a loopback server answering GET /login.
#include "common/backend/tools/remote/kestro-anal/remote.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"

namespace tools::remote::kestro_anal {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;
using tools::http::testing::TestServer;

TEST(KestroAnal, Login) {
  tools::http::Engine e;
  std::mutex mu;
  std::vector<std::string> seen;
  e.GET("/login", [&](Context& c) {
    {
      std::lock_guard lk(mu);
      seen.push_back(c.request().raw_query);
    }
    if (c.query("login") == "denied") return c.text(401, "bad guest");
    if (c.query("login") == "garbled") return c.text(200, "<html>");
    c.json(200, {{"session", "sess-1"}, {"other", 1}});
  });
  TestServer s(e);
  MemoryLog log;
  auto r = NewRemote(TestHTTP(), log.logger);
  platform::Ctx ctx;

  auto guest = r->Login(ctx, s.url("/analytics"), "tmp user&1", "scen 2", true);
  ASSERT_TRUE(guest) << guest.error().what();
  EXPECT_EQ(*guest, "sess-1");
  ASSERT_TRUE(r->Login(ctx, s.url(""), "L", "S", false));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"is_guest=true&login=tmp+user%261&script_id=scen+2", "login=L&script_id=S"}));
  }

  auto denied = r->Login(ctx, s.url(""), "denied", "S", true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().what(), "fail to login in kestrovane analytics");
  EXPECT_NE(log.text().find("Fail to login in kestro anal, status: 401 Unauthorized; body: bad guest"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(r->Login(ctx, s.url(""), "garbled", "S", true));
  EXPECT_NE(log.text().find("Fail to unmarshal kestro anal reponse, error: "), std::string::npos);
  EXPECT_FALSE(r->Login(ctx, ClosedAddress(), "L", "S", true));
  EXPECT_NE(log.text().find("fail to login in kestro anal, error: "), std::string::npos);
}

TEST(KestroAnal, RedirectUrl) {
  MemoryLog log;
  auto r = NewRemote(TestHTTP(), log.logger);
  auto u = r->GetRedirectUrl("http://127.0.0.1:8/analytics/", "L", "S", "X y");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "http://127.0.0.1:8/login?login=L&script_id=S&session_id=X+y");
  EXPECT_FALSE(r->GetRedirectUrl("http://[::1", "L", "S", "X"));
  EXPECT_NE(log.text().find("Fail to parse kestro anal address, error: "), std::string::npos);
}

}  // namespace
}  // namespace tools::remote::kestro_anal
