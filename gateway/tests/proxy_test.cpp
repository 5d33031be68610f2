// Proxied HTTP through the gateway: what reaches the back end, what comes back, and the failures.
#include <gtest/gtest.h>
#include <poll.h>

#include <future>

#include "common/backend/tools/testing/env.hpp"
#include "gateway/tests/fixture.hpp"

namespace gateway::testing {
namespace {

using tools::platform::Ctx;

// A client connection to the gateway that reads its answer as it comes.
struct Reader {
  Reader(std::uint16_t port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    RawServer::send_all(fd, request);
  }
  ~Reader() { ::close(fd); }
  // Reads until the answer so far holds `what` or the peer closes, at most for `bound`.
  bool until(std::string_view what, std::chrono::milliseconds bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (text.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd = -1;
  std::string text;
};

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
    if (c.path() == "/dated") {
      c.set_header("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
      return c.text(200,
                    c.query("size").empty() ? "dated" : std::string(std::stoul(std::string(c.query("size"))), 'd'));
    }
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
    EXPECT_EQ(r->headers.values("Date").size(), 1u) << c.path;
  }
  // The back end's Date is the answer's only one, whether the answer goes out whole or streamed.
  for (std::string size : {"", "200000"}) {
    auto r = gw.http.get(Ctx(), gw.url("/proxy/svc/dated?size=" + size));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->headers.values("Date"), std::vector<std::string_view>{"Mon, 01 Jan 2024 00:00:00 GMT"}) << size;
  }
}

// Dot segments of the proxied path are resolved before the request goes out (percent-encoded dots too); a
// path that would climb out of the service's prefix is refused.
TEST(Proxy, DotSegmentsAreResolvedWithinTheServicesPrefix) {
  Gateway gw;
  Backend svc;
  gw.add("svc", svc.url());
  struct Case {
    std::string path;
    std::string reached;  // empty: refused with 400
  };
  for (const auto& c : std::vector<Case>{{"/proxy/svc/a/./b/../c?x=..", "/a/c"},
                                         {"/proxy/svc/a/%2e%2E/b", "/b"},
                                         {"/proxy/svc/a/b/..", "/a/"},
                                         {"/proxy/svc/a/.", "/a/"},
                                         {"/proxy/svc/v1.2/..x/.../my%20file.png", "/v1.2/..x/.../my%20file.png"},
                                         {"/proxy/svc/a/../..", ""},
                                         {"/proxy/svc/../gateway/api/v1/discovery", ""},
                                         {"/proxy/svc/a/%2E%2e/%2e%2e/svc/x", ""}}) {
    auto answer =
        raw_exchange("127.0.0.1", gw.port(), "GET " + c.path + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
    if (c.reached.empty()) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << c.path << "\n" << answer;
      EXPECT_NE(answer.find(R"("code":"bad request")"), std::string::npos) << answer;
      continue;
    }
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << c.path << "\n" << answer;
    EXPECT_EQ(svc.last().raw_path, c.reached) << c.path;
  }
  auto hits = [&] {
    std::lock_guard lk(svc.m);
    return svc.hits;
  };
  auto before = hits();
  raw_exchange("127.0.0.1", gw.port(), "GET /proxy/svc/../../x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(hits(), before) << "a refused path never reaches the back end";
}

// The answer of a plain or an https back end reaches the client as it comes (a stream of events, say): the
// first piece arrives while the back end still holds the rest. An https back end must show a certificate
// that chains to the trusted CAs.
TEST(Proxy, AnswersAreStreamedFromPlainAndHttpsBackEnds) {
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sends the head and a first chunk, waits to be let go, then sends the rest.
  struct Held {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool let_go = false;
    void go() {
      if (!std::exchange(let_go, true)) release.set_value();
    }
  };
  auto streams = [](Gateway& gw, const std::string& module, Held& held) {
    Reader client(gw.port(), "GET /proxy/" + module + "/events HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
    bool early = client.until("first;");
    held.go();
    EXPECT_TRUE(early) << module << ": the first piece arrives while the back end holds the rest\n" << client.text;
    EXPECT_TRUE(client.until("0\r\n\r\n")) << client.text;
    EXPECT_EQ(client.text.substr(0, 12), "HTTP/1.1 200");
    EXPECT_NE(client.text.find("last."), std::string::npos);
  };
  tools::testing::TempDir dir;
  make_certificates(dir.path());
  Held plain_held, tls_held;
  RawServer plain([&plain_held](int fd) {
    RawServer::send_all(fd, kHead);
    RawServer::send_all(fd, "6\r\nfirst;\r\n");
    plain_held.released.wait_for(20s);
    RawServer::send_all(fd, "5\r\nlast.\r\n0\r\n\r\n");
  });
  TlsServer tls(dir.path(), [&tls_held](SSL* s) {
    TlsServer::send_all(s, kHead);
    TlsServer::send_all(s, "6\r\nfirst;\r\n");
    tls_held.released.wait_for(20s);
    TlsServer::send_all(s, "5\r\nlast.\r\n0\r\n\r\n");
  });
  {
    // Set before the gateway's threads start, put back after they have ended.
    tools::testing::ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str());
    Gateway gw;
    gw.add("plain", plain.url());
    gw.add("secure", tls.url());
    streams(gw, "plain", plain_held);
    streams(gw, "secure", tls_held);
  }
  plain_held.go();
  tls_held.go();
  Gateway untrusting;
  untrusting.add("secure", tls.url());
  auto r = untrusting.http.get(Ctx(), untrusting.url("/proxy/secure/events"));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(untrusting.logs().find("certificate verify failed"), std::string::npos) << untrusting.logs();
}

// A name nobody registered, and a path under the gateway's own entry that none of its routes serve (the
// discovery route with a trailing slash among them), are the caller's mistakes: 404 naming them. A dead
// back end is a failure of the gateway's exchange: 500.
TEST(Proxy, UnknownModuleOrRouteIs404DeadModuleIsUnhandledError) {
  Gateway gw;
  gw.add("dead", "http://127.0.0.1:1");
  constexpr const char* kUnhandled = R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal"})";
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // clang-format off
  for (const Case& k : {
      Case{"GET", "/proxy/nobody/x", 404,
           R"({"code":"not found","httpCode":404,"title":"","message":"no service \"nobody\" is registered"})"},
      Case{"GET", "/proxy/gateway/metrics", 404,
           R"({"code":"not found","httpCode":404,"title":"","message":"GET /proxy/gateway/metrics is no route of the service \"gateway\""})"},
      Case{"POST", "/proxy/gateway/api/v1/discovery/", 404,
           R"({"code":"not found","httpCode":404,"title":"","message":"POST /proxy/gateway/api/v1/discovery/ is no route of the service \"gateway\""})"},
      Case{"GET", "/proxy/gateway/debug/pprof/", 404,
           R"({"code":"not found","httpCode":404,"title":"","message":"GET /proxy/gateway/debug/pprof/ is no route of the service \"gateway\""})"},
      Case{"GET", "/proxy/dead/x", 500, kUnhandled}}) {
    // clang-format on
    auto r = gw.http.Do(Ctx(), {.method = k.method, .url = gw.url(k.path), .body = k.method == "POST" ? "{}" : ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
  }
  auto metrics = gw.app->statistics->Expose();
  EXPECT_NE(metrics.find("request_count{status=\"failed\"} 4"), std::string::npos)
      << "the refused look-ups are counted; a transport failure (a dead back end) is not\n"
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
      "Module-Token: guess\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: evil.example\r\n"
      "X-Original-URL: /admin\r\nX-Other: kept\r\n";
  auto answer = raw_exchange("127.0.0.2", gw.port(),
                             "GET /proxy/svc/who HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + forged + "\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  auto outside = svc.last();
  EXPECT_EQ(outside.headers.values("X-Forwarded-For"), std::vector<std::string_view>{"127.0.0.2"});
  const char* identity[] = {"X-Real-Ip",         "Forwarded",        "Module-Name",   "Module-Token",
                            "X-Forwarded-Proto", "X-Forwarded-Host", "X-Original-Url"};
  for (const char* h : identity) EXPECT_FALSE(outside.headers.has(h)) << h;
  EXPECT_EQ(outside.headers.get("X-Other"), "kept");

  answer = raw_exchange("127.0.0.1", gw.port(),
                        "GET /proxy/svc/who HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + forged + "\r\n");
  auto inside = svc.last();
  EXPECT_EQ(inside.headers.get("Module-Name"), "manager");
  EXPECT_EQ(inside.headers.get("Module-Token"), "guess");
  EXPECT_EQ(inside.headers.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(inside.headers.get("X-Forwarded-Host"), "evil.example");
  EXPECT_EQ(inside.headers.get("X-Original-Url"), "/admin");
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

// Bodies above the server's in-memory bound (kept in its temporary file) go to the back end from that file,
// piece by piece: they arrive whole and byte for byte, also on a reused connection.
TEST(Proxy, LargeBodiesArriveWholeAndExact) {
  Gateway gw;
  Backend svc;
  gw.add("svc", svc.url());
  std::string body(5 * 1024 * 1024 + 17, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : body) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (int i = 0; i < 2; ++i) {
    auto r = gw.http.Do(Ctx(), {.method = "PUT", .url = gw.url("/proxy/svc/in"), .body = body});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 200) << r->body;
    auto seen = svc.last();
    ASSERT_EQ(seen.body.size(), body.size());
    EXPECT_TRUE(seen.body == body) << "the bytes differ";
    EXPECT_EQ(seen.headers.get("Content-Length"), std::to_string(body.size()));
  }
}

// A back end that refuses a body after its header (413) and closes: its answer reaches the client, not a
// 500 for the broken write; the gateway serves on afterwards.
TEST(Proxy, BackEndsEarlyAnswerToALargeBodyIsPassedOn) {
  Gateway gw;
  Backend svc(tools::http::ServerSettings{.max_body_bytes = 1 << 20});
  gw.add("svc", svc.url());
  const std::string body(24 * 1024 * 1024, 'z');
  for (int i = 0; i < 2; ++i) {
    auto r = gw.http.Do(Ctx(), {.method = "POST", .url = gw.url("/proxy/svc/api/v1/login"), .body = body});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 413) << r->body << gw.logs();
    EXPECT_EQ(r->body, "413 Request Entity Too Large");
  }
  auto ok = gw.http.Do(Ctx(), {.method = "POST", .url = gw.url("/proxy/svc/x"), .body = "small"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(svc.last().body, "small");
}

// Back ends that answer right after the head, reading none of the body, over TCP and TLS: the answer is
// passed on while the gateway is still writing the body (which it then stops), and the connection is not
// kept for another request.
TEST(Proxy, AnswerBeforeTheBodyIsReadOverTcpAndTls) {
  constexpr std::string_view kRefusal =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\ntoo large";
  tools::testing::TempDir dir;
  make_certificates(dir.path());
  RawServer plain([kRefusal](int fd) {
    RawServer::send_all(fd, kRefusal);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
  });
  TlsServer tls(dir.path(), [kRefusal](SSL* s) {
    TlsServer::send_all(s, kRefusal);
    timeval tv{10, 0};
    ::setsockopt(SSL_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    while (SSL_read(s, buf, sizeof buf) > 0) {}
  });
  tools::testing::ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str());
  Gateway gw;
  gw.add("plain", plain.url());
  gw.add("secure", tls.url());
  const std::string body(32 * 1024 * 1024, 'q');
  for (const char* module : {"plain", "secure", "plain", "secure"}) {
    auto r = gw.http.Do(Ctx(), {.method = "PUT", .url = gw.url(std::string("/proxy/") + module + "/in"), .body = body});
    ASSERT_TRUE(r) << module << ": " << r.error().what();
    EXPECT_EQ(r->status, 413) << module << ": " << r->body << gw.logs();
    EXPECT_EQ(r->body, "too large") << module;
  }
  EXPECT_EQ(gw.app->upstream->idle_connections(), 0u) << "a connection whose body was cut is not kept";
}

}  // namespace
}  // namespace gateway::testing
