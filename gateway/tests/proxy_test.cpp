// Proxied HTTP through the gateway: what reaches the back end, what comes back, and the failures.
#include <gtest/gtest.h>

#include "gateway/tests/fixture.hpp"

namespace gateway::testing {
namespace {

using tools::platform::Ctx;

TEST(Proxy, ForwardsMethodRawPathQueryHeadersAndBody) {
  Gateway gw;
  Backend svc;
  gw.add("svc", svc.url("/base/ignored"));
  tools::http_client::Request req{.method = "PATCH",
                                  .url = gw.url("/proxy/svc/api/v1/my%20file.png?a=1&a=2&limit=10"),
                                  .headers = {{"Cookie", "token=abc; theme=dark"},
                                              {"Authorization", "Bearer t"},
                                              {"x-twice", "1"},
                                              {"X-Twice", "2"},
                                              {"Content-Type", "application/json"}},
                                  .body = R"({"k":1})"};
  auto r = gw.http.Do(Ctx(), req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("X-Backend"), "yes");
  auto seen = svc.last();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.raw_path, "/api/v1/my%20file.png") << "neither decoded nor encoded again; the back URL's path dropped";
  EXPECT_EQ(seen.raw_query, "a=1&a=2&limit=10");
  EXPECT_EQ(seen.body, R"({"k":1})");
  EXPECT_EQ(seen.headers.get("Cookie"), "token=abc; theme=dark");
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer t");
  EXPECT_EQ(seen.headers.values("X-Twice"), std::vector<std::string_view>{"2"}) << "one value, the last";
  EXPECT_EQ(seen.headers.get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seen.headers.get("Host"), svc.url().substr(std::string("http://").size()));

  auto root = gw.http.get(Ctx(), gw.url("/proxy/svc/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(svc.last().target, "/") << "an empty wildcard is the root";
}

// Kept-alive upstream connections: reused while the back end keeps them, replaced without an error once it
// has closed them; bodies large enough to be written from the upstream side arrive whole too.
TEST(Proxy, PooledConnectionsAreReusedAndReplacedOnceTheBackEndClosesThem) {
  Gateway gw;
  Backend svc(tools::http::ServerSettings{.idle_timeout = 200ms});
  svc.handler = [](Context& c) { c.text(200, std::to_string(c.body().size())); };
  gw.add("svc", svc.url());
  const std::string big(300 * 1024, 'b');
  struct Step {
    std::string body;
    std::chrono::milliseconds pause;  // before the request; past the back end's idle bound it has closed
  };
  for (const Step& st : {Step{"", 0ms}, Step{"small", 0ms}, Step{big, 0ms}, Step{"", 600ms}, Step{"after", 600ms},
                         Step{big, 600ms}, Step{"", 0ms}}) {
    std::this_thread::sleep_for(st.pause);
    auto r = gw.http.Do(Ctx(), {.method = "POST", .url = gw.url("/proxy/svc/echo-size"), .body = st.body});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, std::to_string(st.body.size()));
  }
  EXPECT_LE(gw.app->upstream->open_connections(), 2u) << "connections are reused, not opened per request";
}

TEST(Proxy, AnswersComeBackUnchanged) {
  Gateway gw;
  Backend svc;
  svc.handler = [](Context& c) {
    if (c.path() == "/moved") return c.redirect(302, "/somewhere?x=1");
    if (c.path() == "/missing") return c.text(404, "no such thing");
    c.set_header("Set-Cookie", "a=1");
    c.response().headers.add("Set-Cookie", "b=2");
    c.text(500, "broken inside");
  };
  gw.add("svc", svc.url());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c :
       std::vector<Case>{{"/moved", 302, ""}, {"/missing", 404, "no such thing"}, {"/x", 500, "broken inside"}}) {
    auto r = gw.http.get(Ctx(), gw.url("/proxy/svc" + c.path));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
    if (c.status == 302) {
      EXPECT_EQ(r->headers.get("Location"), "/somewhere?x=1");
    }
    if (c.status == 500) {
      EXPECT_EQ(r->headers.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    }
  }
}

TEST(Proxy, UnknownOrDeadModuleIsUnhandledError) {
  Gateway gw;
  gw.add("dead", "http://127.0.0.1:1");
  constexpr const char* kUnhandled = R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal"})";
  for (std::string path :
       {"/proxy/nobody/x", "/proxy/dead/x", "/proxy/gateway/metrics", "/proxy/gateway/debug/pprof/"}) {
    auto r = gw.http.get(Ctx(), gw.url(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, kUnhandled) << path;
  }
  auto metrics = gw.app->statistics->Expose();
  EXPECT_NE(metrics.find("request_count{status=\"failed\"} 1"), std::string::npos)
      << "only the failed look-up is counted; transport failures (a dead back end, the gateway's empty back "
         "URL) are not\n"
      << metrics;
  // The next request is served.
  Backend svc;
  gw.add("svc", svc.url());
  auto ok = gw.http.get(Ctx(), gw.url("/proxy/svc/x"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(Proxy, IdentityHeadersOnlyFromTrustedPeers) {
  Gateway gw("127.0.0.1/32");
  Backend svc;
  gw.add("svc", svc.url());
  std::string forged =
      "X-Forwarded-For: 10.9.9.9\r\nX-Real-IP: 10.9.9.9\r\nForwarded: for=10.9.9.9\r\nModule-Name: manager\r\n"
      "Module-Token: guess\r\nX-Other: kept\r\n";
  auto answer = raw_exchange("127.0.0.2", gw.port(),
                             "GET /proxy/svc/who HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + forged + "\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  auto outside = svc.last();
  EXPECT_EQ(outside.headers.values("X-Forwarded-For"), std::vector<std::string_view>{"127.0.0.2"});
  for (const char* h : {"X-Real-Ip", "Forwarded", "Module-Name", "Module-Token"})
    EXPECT_FALSE(outside.headers.has(h)) << h;
  EXPECT_EQ(outside.headers.get("X-Other"), "kept");

  answer = raw_exchange("127.0.0.1", gw.port(),
                        "GET /proxy/svc/who HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + forged + "\r\n");
  auto inside = svc.last();
  EXPECT_EQ(inside.headers.get("Module-Name"), "manager");
  EXPECT_EQ(inside.headers.get("Module-Token"), "guess");
  EXPECT_EQ(inside.headers.get("X-Forwarded-For"), "10.9.9.9, 127.0.0.1");
}

TEST(Proxy, SilentBackEndIsCutAtTheBoundAndConnectionsReturnToZero) {
  Gateway gw("127.0.0.0/8", [](config::Config& c) { c.timeouts.proxy_idle = "500ms"; });
  Backend svc;
  svc.handler = [](Context& c) {
    if (c.path() == "/slow") std::this_thread::sleep_for(2s);
    c.text(200, "late");
  };
  gw.add("svc", svc.url());
  auto r = gw.http.get(Ctx(), gw.url("/proxy/svc/slow"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(gw.logs().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(gw.app->upstream->open_connections(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto ok = gw.http.get(Ctx(), gw.url("/proxy/svc/fast"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "late");
  }
  EXPECT_EQ(gw.app->upstream->open_connections(), 1u) << "one kept-alive connection serves them all";
}

TEST(Proxy, BackEndDyingBeforeOrDuringTheAnswer) {
  Gateway gw;
  RawServer silent_close([](int) {});
  RawServer half([](int fd) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
    RawServer::send_all(fd, std::string(1000, 'x'));
  });
  gw.add("gone", silent_close.url());
  gw.add("half", half.url());
  auto r = gw.http.get(tools::platform::Ctx(), gw.url("/proxy/gone/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << "dead before answering";
  EXPECT_EQ(nlohmann::json::parse(r->body)["title"], "Unhandled error");
  auto answer =
      raw_exchange("127.0.0.1", gw.port(), "GET /proxy/half/x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.find(std::string(100000, 'x')), std::string::npos) << "never passed on as a whole answer";
  EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos) << "no last chunk";
  EXPECT_EQ(gw.app->upstream->open_connections(), 0u);
  Backend ok;
  gw.add("ok", ok.url());
  auto next = gw.http.get(tools::platform::Ctx(), gw.url("/proxy/ok/x"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace gateway::testing
