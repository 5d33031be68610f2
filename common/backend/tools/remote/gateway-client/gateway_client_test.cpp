// The registry client against a loopback gateway, and the discovery wrapper's resolve-once behaviour.
#include "common/backend/tools/remote/gateway-client/client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"

namespace tools::remote::gateway_client {
namespace {

using namespace testing;
using tools::http::Context;
using tools::http::testing::TestServer;
using Outcome = GatewayDiscoveryWrapper::Outcome;

// A registry whose answers to Hello and Goodbye the test picks.
struct Registry {
  Registry() {
    e.POST("/proxy/gateway/api/v1/discovery", [this](Context& c) {
      hello_body = c.body();
      hello_ct = c.header("Content-Type");
      hello_token = c.header("Module-Token");
      c.json(hello_status, {{"uuid", 42}});
    });
    e.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](Context& c) {
      goodbye_id = c.param("id");
      goodbye_token = c.header("Module-Token");
      c.json(goodbye_status, nlohmann::json::object());
    });
    e.GET("/proxy/gateway/api/v1/discovery/:name", [](Context& c) {
      if (c.param("name") != "manager") return c.json(500, {{"message", "no"}});
      c.json(200, {{"id", 3},
                   {"back_url", "http://127.0.0.1:9/m"},
                   {"service_type", 1},
                   {"status", true},
                   {"role_model", {{"module_access", true}, {"groups", nullptr}}}});
    });
    s = std::make_unique<TestServer>(e);
  }
  tools::http::Engine e;
  std::unique_ptr<TestServer> s;
  int hello_status = 200, goodbye_status = 200;
  std::string hello_body, hello_ct, hello_token, goodbye_id, goodbye_token;
};

Config config_for(const std::string& address) {
  return Config{.FrontURL = "http://front",
                .BackURL = "http://back",
                .Name = "dashboard",
                .DisplayName = "Dashboard",
                .ModuleKey = 2,
                .DiscoveryAddress = address,
                .Version = "1.2.3",
                .ModuleToken = "module-token-1"};
}

TEST(GatewayClient, ARoleModelWithoutALabelWritesNullAndReadsBackTheSame) {
  nlohmann::ordered_json j = RoleModel{};
  EXPECT_EQ(j.dump(), R"({"name":null,"groups":[],"default_administrator_codes":[],"default_analytic_codes":[],)"
                      R"("default_user_codes":[],"module_access":false})");
  EXPECT_FALSE(j.get<RoleModel>().name.has_value());
  auto labelled = nlohmann::json::parse(R"({"name":[]})").get<RoleModel>();
  ASSERT_TRUE(labelled.name.has_value());
  EXPECT_TRUE(labelled.name->empty());
}

TEST(GatewayClient, HelloAndGoodbye) {
  Registry reg;
  MemoryLog log;
  auto c = NewClient(TestHTTP(), config_for(reg.s->url("/ignored/path")), log.logger);
  RoleModel rm{.name = std::vector<LabelLanguage>{{"en", "Dash"}},
               .groups = {{.name = {}, .rights = {{.name = {}, .code = 4}}, .full_access_right_code = 8}},
               .default_administrator_codes = {1},
               .default_analytic_codes = {},
               .default_user_codes = {},
               .module_access = true};

  auto [ok, id] = c->Hello(platform::Ctx(), reg.s->url("/some/path"), rm);
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(reg.hello_ct, "application/json");
  EXPECT_EQ(reg.hello_token, "module-token-1") << "the registry takes writes only with the module token";
  EXPECT_EQ(
      reg.hello_body,
      R"({"front_url":"http://front","back_url":"http://back","version":"1.2.3","name":"dashboard",)"
      R"("display_name":"Dashboard","service_type":2,"log_file_request_path":"/service/log-file",)"
      R"("role_model":{"name":[{"region":"en","value":"Dash"}],"groups":[{"name":[],"rights":[{"name":[],"code":4}],)"
      R"("full_access_right_code":8}],"default_administrator_codes":[1],"default_analytic_codes":[],)"
      R"("default_user_codes":[],"module_access":true}})");
  EXPECT_NE(log.text().find("Trying to register in service discovery with url: http://127.0.0.1:"), std::string::npos);

  reg.hello_status = 201;
  EXPECT_FALSE(c->Hello(platform::Ctx(), reg.s->url(""), rm).first) << "only 200 registers";
  auto down = c->Hello(platform::Ctx(), ClosedAddress(), rm);
  EXPECT_EQ(down, std::make_pair(false, uint64_t{0}));
  EXPECT_NE(log.text().find("Fail to register in service discovery, err: "), std::string::npos);

  EXPECT_TRUE(c->Goodbye(platform::Ctx(), reg.s->url(""), 42));
  EXPECT_EQ(reg.goodbye_id, "42");
  EXPECT_EQ(reg.goodbye_token, "module-token-1");
  reg.goodbye_status = 404;
  EXPECT_TRUE(c->Goodbye(platform::Ctx(), reg.s->url(""), 42));
  EXPECT_NE(log.text().find("gateway-client Goodbye - unexpected response status: 404 Not Found"), std::string::npos);
  EXPECT_FALSE(c->Goodbye(platform::Ctx(), ClosedAddress(), 42));
  EXPECT_NE(log.text().find("gateway-client Goodbye - failed to make request: "), std::string::npos);
}

TEST(GatewayClient, LookUps) {
  Registry reg;
  MemoryLog log;
  auto c = NewClient(TestHTTP(), config_for(reg.s->url("/x")), log.logger);
  auto d = c->Discovery(platform::Ctx(), "manager");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->id, 3u);
  EXPECT_EQ(d->back_url, "http://127.0.0.1:9/m");
  EXPECT_TRUE(d->status);
  EXPECT_TRUE(d->role_model.module_access);
  auto u = c->GetManagerURL(platform::Ctx());
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "http://127.0.0.1:9/m");
  EXPECT_TRUE(c->HealthCheck(platform::Ctx(), "manager"));

  auto missing = c->Discovery(platform::Ctx(), "renderer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "gateway-client Discovery - unexpected response status: 500 Internal Server Error");
  EXPECT_FALSE(c->HealthCheck(platform::Ctx(), "renderer"));

  auto off = NewClient(TestHTTP(), config_for(ClosedAddress()), log.logger);
  EXPECT_FALSE(off->Discovery(platform::Ctx(), "manager"));
  EXPECT_FALSE(off->HealthCheck(platform::Ctx(), "manager"));
  EXPECT_NE(log.text().find("GatewayClient HealthCheck(manager) error during request gateway discovery: "),
            std::string::npos);
}

TEST(GatewayClient, AddressThatDoesNotParse) {
  MemoryLog log;
  int exit_code = -1;
  log.logger->set_exit_func([&](int code) { exit_code = code; });
  auto c = NewClient(TestHTTP(), config_for("http://[::1"), log.logger);
  EXPECT_FALSE(c->GetManagerURL(platform::Ctx())) << "returned, not fatal";
  EXPECT_EQ(exit_code, -1);
  EXPECT_FALSE(c->Hello(platform::Ctx(), "http://[::1", {}).first);
  EXPECT_EQ(exit_code, 1) << "a configuration fault stops the process";
  EXPECT_NE(log.text().find("http://[::1"), std::string::npos);
}

TEST(DiscoveryWrapper, AttemptsAndOutcomes) {
  FakeGateway gw;
  gw.set("peer", "http://127.0.0.1:5/base");
  auto w = NewGatewayDiscoveryWrapper(TestGatewayClient(gw, TestHTTP()), "peer", FastOptions());
  struct Case {
    std::vector<Outcome> outcomes;  // what successive attempts return
    int want_calls;
    std::string want_error;  // empty: success
  };
  auto err = [](const char* m) { return platform::Status(platform::fail(m)); };
  std::vector<Case> cases{
      {{{false, err("stored")}}, 1, ""},  // no retry: success whatever the error
      {{{true, err("a")}, {false, {}}}, 2, ""},
      {{{true, err("a")}, {true, err("b")}, {true, err("boom")}}, 3, "attempts ended: boom"},
      {{{true, err("a")}, {true, err("b")}, {true, {}}}, 3, ""},  // last retry without error
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::string seen;
    auto st = w->Do(platform::Ctx(), [&](const platform::Ctx&, const std::string& base) {
      seen = base;
      return c.outcomes[calls++];
    });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(seen, "http://127.0.0.1:5/base");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.want_error);
    }
  }
  // Resolved once and kept, even after the peer registers under another address.
  gw.set("peer", "http://127.0.0.1:6/other");
  std::string seen;
  ASSERT_TRUE(w->Do(platform::Ctx(), [&](const platform::Ctx&, const std::string& b) {
    seen = b;
    return Outcome{false, {}};
  }));
  EXPECT_EQ(seen, "http://127.0.0.1:5/base");
  EXPECT_EQ(gw.lookups("peer"), 1);
}

TEST(DiscoveryWrapper, ConcurrentCallersShareOneLookUp) {
  FakeGateway gw;
  gw.set("peer", "http://127.0.0.1:5");
  gw.set_delay(200ms);
  auto w = NewGatewayDiscoveryWrapper(TestGatewayClient(gw, TestHTTP()), "peer", FastOptions());
  auto call = [&] {
    std::string seen;
    auto st = w->Do(platform::Ctx().with_timeout(5s), [&](const platform::Ctx&, const std::string& b) {
      seen = b;
      return Outcome{false, {}};
    });
    return st ? seen : "error: " + st.error().what();
  };
  std::vector<std::future<std::string>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(std::async(std::launch::async, call));
  for (auto& t : tasks) EXPECT_EQ(t.get(), "http://127.0.0.1:5");
  EXPECT_EQ(gw.lookups("peer"), 1);
}

TEST(DiscoveryWrapper, UnregisteredTargetWaitsUntilTheContextEnds) {
  FakeGateway gw;
  MemoryLog log;
  auto w = NewGatewayDiscoveryWrapper(TestGatewayClient(gw, TestHTTP()), "peer", FastOptions(log.logger));
  int calls = 0;
  auto st = w->Do(platform::Ctx().with_timeout(300ms), [&](const platform::Ctx&, const std::string&) {
    ++calls;
    return Outcome{false, {}};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is<platform::DeadlineExceeded>()) << st.error().what();
  EXPECT_EQ(calls, 0);
  EXPECT_GT(gw.lookups("peer"), 2) << "looked up again after each pause";
  EXPECT_NE(
      log.text().find("GatewayDiscoveryWrapper restoreURL Discovery failed: gateway-client Discovery - unexpected "
                      "response status: 500 Internal Server Error"),
      std::string::npos);
  // A later call resolves afresh.
  gw.set("peer", "http://127.0.0.1:5");
  EXPECT_TRUE(w->Do(platform::Ctx().with_timeout(5s), [&](const platform::Ctx&, const std::string&) {
    ++calls;
    return Outcome{false, {}};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w->cached_url(), "http://127.0.0.1:5");
}

TEST(DiscoveryWrapper, PausesGrowPerResolution) {
  FakeGateway gw;
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  std::vector<long> pauses;
  GatewayDiscoveryWrapper::Options o = FastOptions();
  o.backoff = [&, cancel = cancel] {
    auto b = DefaultBackoff();
    b.print = [](const std::string&) {};
    b.sleep = [&pauses, cancel](const platform::Ctx&, std::chrono::seconds d) {
      pauses.push_back(static_cast<long>(d.count()));
      if (pauses.size() % 20 != 0) return true;
      cancel();  // the caller gives up after twenty pauses
      return false;
    };
    return b;
  };
  auto w = NewGatewayDiscoveryWrapper(TestGatewayClient(gw, TestHTTP()), "peer", o);
  auto noop = [](const platform::Ctx&, const std::string&) { return Outcome{false, {}}; };
  EXPECT_FALSE(w->Do(ctx, noop));
  std::vector<long> want(13, 1);
  for (long d : {2, 2, 3, 4, 4, 5, 5}) want.push_back(d);
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(gw.lookups("peer"), 20);
}

TEST(DiscoveryWrapper, WaiterTakesOverAResolutionGivenUp) {
  FakeGateway gw;
  auto w = NewGatewayDiscoveryWrapper(TestGatewayClient(gw, TestHTTP()), "peer", FastOptions());
  auto call = [&](std::chrono::milliseconds budget) {
    std::string seen;
    auto st = w->Do(platform::Ctx().with_timeout(budget), [&](const platform::Ctx&, const std::string& b) {
      seen = b;
      return Outcome{false, {}};
    });
    return st ? seen : std::string("failed");
  };
  auto a = std::async(std::launch::async, call, 150ms);  // resolves, then gives up
  std::this_thread::sleep_for(30ms);
  auto b = std::async(std::launch::async, call, 5000ms);  // waits for a's resolution
  EXPECT_EQ(a.get(), "failed");
  gw.set("peer", "http://127.0.0.1:5");
  EXPECT_EQ(b.get(), "http://127.0.0.1:5");
}

}  // namespace
}  // namespace tools::remote::gateway_client
