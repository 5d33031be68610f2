// The tile proxy against an nginx of the test's own (http and https, its certificate made here).
#include "dashboard/backend/api/http/client-api/tiles/tiles.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/api/http/client-api/tiles/testing_nginx.hpp"

namespace dashboard::api::http::client_api::tiles {
namespace {

using ::tools::platform::Ctx;

// A Handler behind a real HTTP server, with a client to call it, so tests go through the router
// and the network. The route's lambda captures this, so a Proxy must stay where it was built.
struct Proxy {
  explicit Proxy(Settings s) {
    auto h = Handler::New(std::move(s), ::tools::logging::new_logger());
    EXPECT_TRUE(h.has_value()) << h.error().what();
    handler = std::move(*h);
    e.any("/api/v1/tiles/*proxyPath", {[this](::tools::http::Context& c) { handler->TileServerProxy(c); }});
    server = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  // The server goes first, because its requests use handler and e.
  ~Proxy() { server.reset(); }
  ::tools::platform::Result<::tools::http_client::Response> call(std::string method, std::string path,
                                                                 ::tools::http::message::Headers h = {}) {
    return client.Do(Ctx(), {.method = std::move(method), .url = server->url(path), .headers = std::move(h)});
  }
  std::unique_ptr<Handler> handler;
  ::tools::http::Engine e;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client{
      {.timeout = std::chrono::seconds(20), .redirects = ::tools::http_client::RedirectPolicy::none}};
};

TEST(TilesBase, ParseAndTargets) {
  EXPECT_TRUE(ParseBase("").has_value());
  // In turn: no scheme, an empty host, a port that is not a number, and a missing scheme before
  // the slashes.
  for (const char* bad : {"tiles here", "http://", "http://host:x1/", "//host/x"}) EXPECT_FALSE(ParseBase(bad)) << bad;
  auto b = ParseBase("https://tiles.example:8443");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "tiles.example");
  EXPECT_EQ(b->port, "8443");
  // New passes on the parse failure instead of building a handler that could serve nothing.
  EXPECT_FALSE(Handler::New({.base_url = "not a url"}, ::tools::logging::new_logger()).has_value());

  struct Case {
    std::string base, postfix, path, query, target;
  };
  // The cases cover the three ways of joining paths, the merging of queries, and the escaping of
  // the postfix. The last two keep the prefix because the base has its own path; "a%20b" also
  // shows that the raw path is not decoded or escaped again.
  const std::vector<Case> cases = {
      {"https://t:8443", "", "/api/v1/tiles/3/4/2.png", "style=dark", "/3/4/2.png?style=dark"},
      {"http://t/?lang=en", "", "/api/v1/tiles/1", "x=1", "/1?lang=en&x=1"},
      {"http://t?lang=en", "", "/api/v1/tiles/1", "", "/1?lang=en"},
      {"http://t", ".png", "/api/v1/tiles/1/2/3", "", "/1/2/3.png"},
      {"http://t", "?v=1", "/api/v1/tiles/1", "", "/1%3Fv=1"},
      {"http://t/osm/", "", "/api/v1/tiles/1", "", "/osm/api/v1/tiles/1"},
      {"http://t/osm", "", "/api/v1/tiles/a%20b", "", "/osm/api/v1/tiles/a%20b"},
  };
  for (const auto& c : cases) {
    auto h = Handler::New({.base_url = c.base, .url_postfix = c.postfix}, ::tools::logging::new_logger());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ((*h)->forwarded_target(c.path, c.query), c.target) << c.base << " " << c.path;
  }
}

TEST(TilesProxy, ForwardingAgainstNginx) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.ready);
  // The base has both a path and a query, so the echoed uri shows the prefix kept after /echo and
  // "lang=en" placed before the caller's query.
  Proxy p({.base_url = fmt::format("http://127.0.0.1:{}/echo?lang=en", nginx.http_port)});
  const std::string host = fmt::format("host=127.0.0.1:{}", nginx.http_port);
  struct Case {
    std::string method, path;
    ::tools::http::message::Headers headers;
    std::vector<std::string> body_has;
  };
  // Expected parts such as "cookie= " and "ua= end" include what follows the value in the echo, so
  // they match only when the header was empty or absent. The first case also shows that the proxy
  // adds no User-Agent of its own.
  const std::vector<Case> cases = {
      {"GET",
       "/api/v1/tiles/5/17/10.png?x=1",
       {},
       {"m=GET", "uri=/echo/api/v1/tiles/5/17/10.png?lang=en&x=1", host, "ua= end"}},
      {"GET",
       "/api/v1/tiles/1",
       {{"Cookie", "token=abc"}, {"Authorization", "Bearer t"}, {"Shared-Hash", "h"}, {"User-Agent", "maps/1"}},
       {"cookie= ", "auth= ", "shared= ", "ua=maps/1 end"}},
      {"GET", "/api/v1/tiles/1", {{"Connection", "X-Drop"}, {"X-Drop", "1"}, {"X-Keep", "1"}}, {"keep=1", "drop= "}},
      {"GET", "/api/v1/tiles/1", {{"X-Forwarded-For", "10.0.0.1"}}, {"xff=10.0.0.1, 127.0.0.1"}},
      {"POST", "/api/v1/tiles/1", {}, {"m=POST"}},
      {"OPTIONS", "/api/v1/tiles/1", {}, {"m=OPTIONS"}},
  };
  for (const auto& c : cases) {
    auto r = p.call(c.method, c.path, c.headers);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->headers.get("X-Tile"), "yes");
    EXPECT_FALSE(r->headers.has("Proxy-Authenticate")) << "a hop-by-hop answer header was passed on";
    for (const auto& part : c.body_has) EXPECT_NE(r->body.find(part), std::string::npos) << part << " in " << r->body;
  }
  // An answer to HEAD has no body to search, so only the status and a header are checked.
  auto head = p.call("HEAD", "/api/v1/tiles/1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("X-Tile"), "yes");

  // A tile file, whole.
  Proxy files({.base_url = fmt::format("http://127.0.0.1:{}/tiles", nginx.http_port), .url_postfix = ".png"});
  // The target becomes /tiles/api/v1/tiles/3/4/2.png, which does not exist under the root.
  auto tile = files.call("GET", "/api/v1/tiles/3/4/2");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 404);  // the base path keeps the prefix
  Proxy root({.base_url = fmt::format("http://127.0.0.1:{}", nginx.http_port), .url_postfix = ".png"});
  // The first "tiles" belongs to the stripped prefix and the second is the folder, so nginx is
  // asked for /tiles/3/4/2.png.
  tile = root.call("GET", "/api/v1/tiles/tiles/3/4/2");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  // At 10 KiB the file is below kWholeAnswer, so a declared length takes it through the held path
  // of StreamSink.
  EXPECT_EQ(tile->body, std::string(10 * 1024, 't'));
}

TEST(TilesProxy, HttpsAndFailures) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.ready);
  const std::string https = fmt::format("https://127.0.0.1:{}", nginx.https_port);
  {
    // skip_insecure keeps its default of false, so the self-signed certificate makes the transfer
    // fail before a head arrives.
    Proxy checked({.base_url = https});
    auto r = checked.call("GET", "/api/v1/tiles/tiles/3/4/2.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);  // a certificate no CA vouches for
    EXPECT_EQ(r->body, "");
  }
  {
    Proxy skipped({.base_url = https, .skip_insecure = true});
    auto r = skipped.call("GET", "/api/v1/tiles/tiles/3/4/2.png", {{"Cookie", "c=1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(10 * 1024, 't'));
    // The https branch builds its request separately, so the Host value with its port and the
    // dropped Cookie are checked again here.
    auto echo = skipped.call("GET", "/api/v1/tiles/echo?q=1", {{"Cookie", "c=1"}});
    ASSERT_TRUE(echo);
    EXPECT_NE(echo->body.find(fmt::format("host=127.0.0.1:{}", nginx.https_port)), std::string::npos) << echo->body;
    EXPECT_NE(echo->body.find("cookie= "), std::string::npos) << echo->body;
  }
  // No tile server there, none configured, and one that never answers (cut at the idle bound).
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  a.sin_port = 0;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but accept is never called. The kernel still completes TCP connections from
  // the backlog, so connecting works and then no byte comes back.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int silent_port = ntohs(a.sin_port);
  for (const std::string& base :
       {fmt::format("http://127.0.0.1:{}", ::tools::testing::free_port()), std::string(),
        fmt::format("http://127.0.0.1:{}", silent_port), fmt::format("https://127.0.0.1:{}", silent_port)}) {
    // The 300 ms idle bound and the default 5 s connect bound both lie well below the client's 20
    // s, so the proxy answers first.
    Proxy p({.base_url = base, .skip_insecure = true, .idle_timeout = std::chrono::milliseconds(300)});
    auto r = p.call("GET", "/api/v1/tiles/1");
    ASSERT_TRUE(r) << base;
    EXPECT_EQ(r->status, 502) << base;
    EXPECT_EQ(r->body, "") << base;
  }
  ::close(silent);
}

// A caller that goes away mid-tile ends the exchange with the tile server: the server's writes stop
// being taken.
TEST(TilesProxy, ClientGoneCancelsTheUpstream) {
  // Set on a server thread and polled by the test, hence atomic. It is declared before the servers
  // so that it outlives the handler that refers to it.
  std::atomic<bool> writer_stopped{false};
  ::tools::http::Engine tile_engine;
  tile_engine.GET("/endless", [&](::tools::http::Context& c) {
    auto s = c.stream();
    // No Content-Length is set here, so the proxy cannot hold the answer as a small one and has to
    // stream it.
    s.start(200, {{"Content-Type", "application/octet-stream"}});
    const std::string piece(64 * 1024, 'x');
    // The loop stops as soon as a write is refused; the count only caps it, at roughly 6 GiB.
    for (int i = 0; i < 100'000 && s.write(piece); ++i) {}
    writer_stopped = true;
  });
  ::tools::http::testing::TestServer tile_server(tile_engine);
  // Declared after tile_server, so the proxy is torn down before the server it talks to.
  Proxy p({.base_url = tile_server.url("")});
  std::size_t got = 0;
  ::tools::http_client::BodyStream bs;
  bs.on_head = [](const ::tools::http_client::Response&) -> ::tools::platform::Status { return {}; };
  bs.on_block = [&](std::string_view b) -> ::tools::platform::Status {
    got += b.size();
    // Failing after more than 1 MiB makes the client drop the transfer in the middle, which plays
    // the part of the caller that leaves.
    if (got > (1u << 20)) return ::tools::platform::fail("enough");
    return {};
  };
  auto r = p.client.stream(Ctx(), {.url = p.server->url("/api/v1/tiles/endless")}, std::move(bs));
  // The failure from on_block is expected to come back as the result of the whole call.
  EXPECT_FALSE(r.has_value());
  EXPECT_GT(got, 1u << 20);
  // The stop has to travel through the proxy to the tile server, so it is awaited for up to 500 ×
  // 20 ms, or 10 s.
  for (int i = 0; i < 500 && !writer_stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(writer_stopped) << "the tile server is still writing for a caller that left";
}

}  // namespace
}  // namespace dashboard::api::http::client_api::tiles
