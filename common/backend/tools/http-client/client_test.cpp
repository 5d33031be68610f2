// The HTTP client against a local server of the engine: redirects, time-outs, cancellation, no cookie
// jar, concurrency, the transport chain, and the URL helpers.
#include "common/backend/tools/http-client/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http/server.hpp"

namespace tools::http_client {
namespace {

using namespace std::chrono_literals;
// Root context of the tests. Cases that need a deadline or a cancellation derive a context from
// it, so this one stays usable for the requests that follow them.
const Ctx kCtx;

TEST(ClientUrls, JoinBuildAndResolve) {
  struct Join {
    std::string base, path, want;
  } joins[] = {
      {"http://h:1/", "/api/x", "http://h:1/api/x"},
      {"http://h:1", "api/x", "http://h:1/api/x"},
      {"http://h:1//", "//api/x", "http://h:1/api/x"},
      {"http://h:1/proxy/manager/", "/api/v1?x=1", "http://h:1/proxy/manager/api/v1?x=1"},
      {"http://h:1", "", "http://h:1/"},
  };
  // The seam between base and path ends up with exactly one slash, however many either side
  // brings, and an empty path still gives "/".
  for (const auto& j : joins) EXPECT_EQ(join_url(j.base, j.path), j.want) << j.base << " + " << j.path;

  // Keys come out sorted while the values of one key keep their order, so b stays 2 then 1. In the
  // encoding a space becomes "+" and "&" becomes "%26".
  QueryValues q{{"limit", {"10"}}, {"b", {"2", "1"}}, {"a b", {"x&y"}}};
  EXPECT_EQ(build_url("http://h:1/", "/api", q), "http://h:1/api?a+b=x%26y&b=2&b=1&limit=10");
  // The path already carries a query, so the added one continues it with "&" and not with a second
  // "?".
  EXPECT_EQ(build_url("http://h:1", "/api?x=1", {{"y", {"2"}}}), "http://h:1/api?x=1&y=2");

  // An absolute path replaces path and query, a relative one replaces what follows the last slash
  // ("/a/b" with "c" gives "/a/c"), ".." climbs one directory, and "//cdn/x" keeps nothing but the
  // scheme.
  struct Ref {
    std::string base, loc, want;
  } refs[] = {
      {"http://h:1/a/b?q", "/c", "http://h:1/c"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b/", "../c?d=1", "http://h:1/a/c?d=1"},
      {"http://h:1/a", "http://other:2/x", "http://other:2/x"},
      {"https://h/a", "//cdn/x", "https://cdn/x"},
  };
  for (const auto& r : refs) EXPECT_EQ(resolve_reference(r.base, r.loc), r.want) << r.base << " " << r.loc;
}

// The variables belong to the whole process, so they are unset before the test ends. The checks in
// between are EXPECT and not ASSERT, because an early return would leave the proxies set for the
// tests that run later.
TEST(ClientUrls, ProxyFromEnvironment) {
  ::setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("https_proxy", "http://sproxy.invalid:3128", 1);
  ::setenv("NO_PROXY", "internal.example,.corp.example", 1);
  EXPECT_EQ(proxy_from_environment("http://api.example/x"), "http://proxy.invalid:3128");
  EXPECT_EQ(proxy_from_environment("https://api.example/x"), "http://sproxy.invalid:3128");
  EXPECT_EQ(proxy_from_environment("http://internal.example/x"), "");
  // An entry with a leading dot covers the subdomains, here a.corp.example.
  EXPECT_EQ(proxy_from_environment("http://a.corp.example/x"), "");
  // Loopback hosts get no proxy although NO_PROXY does not list them.
  EXPECT_EQ(proxy_from_environment("http://127.0.0.1:5/x"), "");
  EXPECT_EQ(proxy_from_environment("http://localhost:5/x"), "");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  // The same URL gave a proxy above, so the environment is looked up on each call and not
  // remembered from the first.
  EXPECT_EQ(proxy_from_environment("http://api.example/x"), "");
}

// A local server whose routes cover the situations under test. The server is declared after the
// engine it is built from, so it is destroyed first; the handlers capture this, so the object has
// to stay where it was created.
struct Peer {
  http::Engine engine;
  std::unique_ptr<http::Server> server;
  std::atomic<int> hits{0};
  Peer() {
    // Sends back what arrived, so a test can check the request as the server saw it. The headers
    // land in a JSON object, where a repeated name keeps its last value.
    auto describe = [this](http::Context& c) {
      ++hits;
      nlohmann::json h = nlohmann::json::object();
      for (const auto& [k, v] : c.request().headers) h[k] = v;
      c.json(200, {{"method", c.method()},
                   {"path", c.path()},
                   {"body", c.body()},
                   {"headers", h},
                   {"query", c.request().raw_query}});
    };
    engine.any("/echo", {describe});
    engine.any("/redirect/:code", {[](http::Context& c) {
                 c.redirect(std::stoi(std::string(c.param("code"))), "/echo?from=" + std::string(c.param("code")));
               }});
    // Redirects to the next number without end, so the client's own limit has to stop it.
    engine.GET("/loop/:n", [](http::Context& c) {
      c.redirect(302, fmt::format("/loop/{}", std::stoi(std::string(c.param("n"))) + 1));
    });
    engine.GET("/elsewhere",
               [this](http::Context& c) { c.redirect(307, fmt::format("http://localhost:{}/echo", server->port())); });
    // Takes 2 s, well beyond the 200 ms and 300 ms after which the tests give up.
    engine.GET("/slow", [](http::Context& c) {
      c.ctx().sleep_for(2s);
      c.text(200, "slow");
    });
    engine.GET("/cookie", [](http::Context& c) {
      c.set_header("Set-Cookie", "session=abc; Path=/");
      c.text(200, "set");
    });
    engine.GET("/status/:code", [](http::Context& c) { c.text(std::stoi(std::string(c.param("code"))), "x"); });
    http::ServerSettings s;
    // Port 0 lets the system pick a free port; url() asks the server for the real one.
    s.port = 0;
    s.io_threads = 2;
    s.handler_threads = 16;
    server = std::make_unique<http::Server>(engine, s);
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(server->start());
  }
  ~Peer() { (void)server->shutdown(5s); }
  std::string url(std::string_view p) const { return fmt::format("http://127.0.0.1:{}{}", server->port(), p); }
};

TEST(Client, RedirectsKeepOrDropMethodAndBody) {
  Peer peer;
  Client client;
  // Each row holds the code and what /echo must see after a PUT with "payload": a GET without body
  // for 301 to 303, the unchanged request for 307 and 308.
  struct Case {
    int code;
    std::string method, body;
  } cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "PUT", "payload"}, {308, "PUT", "payload"}};
  for (const auto& c : cases) {
    Request r;
    r.method = "PUT";
    r.url = peer.url(fmt::format("/redirect/{}", c.code));
    r.headers.set("Content-Type", "text/plain");
    r.headers.set("Authorization", "Bearer t");
    r.body = "payload";
    auto res = client.Do(kCtx, r);
    ASSERT_TRUE(res) << res.error().what();
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["method"], c.method) << c.code;
    EXPECT_EQ(j["body"], c.body) << c.code;
    EXPECT_EQ(j["query"], fmt::format("from={}", c.code));
    EXPECT_EQ(j["headers"].value("Authorization", ""), "Bearer t") << "same host keeps credentials";
  }

  auto loop = client.get(kCtx, peer.url("/loop/0"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().what().find("stopped after 10 redirects"), std::string::npos) << loop.error().what();

  auto other = client.get(kCtx, peer.url("/elsewhere"), {{"Authorization", "Bearer t"}, {"X-Keep", "1"}});
  ASSERT_TRUE(other);
  auto j = nlohmann::json::parse(other->body);
  EXPECT_FALSE(j["headers"].contains("Authorization")) << "credentials never follow to another host";
  EXPECT_EQ(j["headers"]["X-Keep"], "1");

  Client no_follow({.redirects = RedirectPolicy::none});
  auto r = no_follow.get(kCtx, peer.url("/redirect/302"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("Location"), "/echo?from=302");
}

TEST(Client, TimeoutsCancellationAndTransportErrors) {
  Peer peer;
  Client quick({.timeout = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  auto r = quick.get(kCtx, peer.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<platform::DeadlineExceeded>()) << r.error().what();
  // The route answers after 2 s, so staying under 1.5 s shows that the client gave up by itself
  // and did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // The caller's own deadline bounds the exchange too.
  Client client;
  auto r2 = client.get(kCtx.with_timeout(200ms), peer.url("/slow"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is<platform::DeadlineExceeded>());

  auto [cctx, cancel] = kCtx.with_cancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r3 = client.get(cctx, peer.url("/slow"));
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().is<platform::ContextCanceled>()) << r3.error().what();
  // The handle of the aborted exchange serves the next one.
  auto after = client.get(kCtx, peer.url("/echo"));
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_EQ(after->status, 200);

  // Statuses are answers, not errors; a closed port is an error.
  auto s500 = client.get(kCtx, peer.url("/status/500"));
  ASSERT_TRUE(s500);
  EXPECT_EQ(s500->status_line(), "500 Internal Server Error");
  auto refused = client.get(kCtx, "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  // The text names the request, with the method written "Get" as method_word in the transport
  // forms it.
  EXPECT_NE(refused.error().what().find("Get \"http://127.0.0.1:1/x\""), std::string::npos);
}

TEST(Client, NoCookieJarBodiesOnGetAndJson) {
  Peer peer;
  Client client;
  auto set = client.get(kCtx, peer.url("/cookie"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->headers.get("Set-Cookie"), "session=abc; Path=/");
  auto next = client.get(kCtx, peer.url("/echo"));
  ASSERT_TRUE(next);
  EXPECT_FALSE(nlohmann::json::parse(next->body)["headers"].contains("Cookie"));

  // A GET that carries a body must still arrive as a GET; array({7}) is sent as "[7]".
  auto g = client.send_json(kCtx, "GET", peer.url("/echo"), nlohmann::json::array({7}), {{"Module-Name", "dashboard"}});
  ASSERT_TRUE(g);
  auto j = parse_json(*g);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["method"], "GET");
  EXPECT_EQ((*j)["body"], "[7]");
  EXPECT_EQ((*j)["headers"]["Content-Type"], "application/json");
  EXPECT_EQ((*j)["headers"]["Module-Name"], "dashboard");

  // No Content-Type is invented for a body without one.
  auto plain = client.send(kCtx, "POST", peer.url("/echo"), "x", "");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(nlohmann::json::parse(plain->body)["headers"].contains("Content-Type"));

  // Malformed JSON comes back as an error result, not as an exception.
  Response bad;
  bad.body = "{nope";
  EXPECT_FALSE(parse_json(bad));
}

// A body from a file is read again by every exchange of the same request (what a retry sends), between
// its head and tail; a file that is gone fails before sending.
TEST(Client, BodyFromAFileIsReadByEveryExchange) {
  Peer peer;
  Client client;
  // The process id keeps test runs that share the temporary directory from writing to the same
  // file.
  const std::string path = ::testing::TempDir() + "/kv_body_file_" + std::to_string(::getpid());
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the request reads it.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
  Request req;
  req.method = "PUT";
  req.url = peer.url("/echo");
  // Set to show that body_file takes precedence: "ignored" must not appear in the echo.
  req.body = "ignored";
  req.body_file = std::make_shared<BodyFile>(BodyFile{.head = "<", .path = path, .tail = ">"});
  const std::string big(200'000, 'b');
  // A short file, one too large for a single read, and an empty one, for which the body is just
  // "<>". The same Request object is sent all three times.
  for (const std::string& content : {std::string("first"), big, std::string()}) {
    write(content);
    auto r = client.Do(kCtx, req);
    ASSERT_TRUE(r) << r.error().what();
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["method"], "PUT");
    EXPECT_EQ(j["body"], "<" + content + ">");
  }
  std::remove(path.c_str());
  // An unchanged counter proves that the failure came before anything reached the server.
  const int before = peer.hits;
  auto gone = client.Do(kCtx, req);
  ASSERT_FALSE(gone);
  EXPECT_NE(std::string(gone.error().what()).find("the request body file could not be opened"), std::string::npos);
  EXPECT_EQ(peer.hits, before);
}

TEST(Client, ConcurrentUseAndTransportChain) {
  Peer peer;
  // A decorator as wrap() expects it: it counts the call, adds a header and passes the exchange
  // on. The request arrives const, so the header goes into a copy.
  struct Counting : Transport {
    TransportPtr next;
    std::atomic<int> calls{0};
    explicit Counting(TransportPtr n) : next(std::move(n)) {}
    Result<Response> RoundTrip(const Ctx& ctx, const Request& r) override {
      ++calls;
      Request copy = r;
      copy.headers.set("X-Traced", "1");
      return next->RoundTrip(ctx, copy);
    }
  };
  Client client;
  // Kept beside the chain so that the test can read the counter after the client has taken the
  // wrapped transport.
  std::shared_ptr<Counting> counting;
  client.wrap([&](TransportPtr next) {
    counting = std::make_shared<Counting>(std::move(next));
    return counting;
  });
  auto one = client.get(kCtx, peer.url("/redirect/307"));
  ASSERT_TRUE(one);
  // One call for /redirect/307 and one for the /echo it points to.
  EXPECT_EQ(counting->calls.load(), 2) << "every hop passes the chain";
  EXPECT_EQ(nlohmann::json::parse(one->body)["headers"]["X-Traced"], "1");

  // 8 threads send 25 requests each, 200 in all. Each body is unique ("3-17"), so an answer
  // delivered to the wrong caller lowers the count just as a failed request does.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = client.send(kCtx, "POST", peer.url("/echo"), fmt::format("{}-{}", t, i), "text/plain");
        if (r && nlohmann::json::parse(r->body)["body"] == fmt::format("{}-{}", t, i)) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace tools::http_client
