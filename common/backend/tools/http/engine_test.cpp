// Routing, groups, middleware chains and the engine's own answers, over a real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/recovery.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::http {
namespace {

using testing::TestServer;
const platform::Ctx kCtx;

// Builds a handler that reports which route ran and what parameters it was given, so a test can
// check the match from the response alone. The word is captured by copy, so the handler does not
// depend on the caller's string.
Handler says(std::string word) {
  return [word](Context& c) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [k, v] : c.params()) params[k] = v;
    c.json(200, {{"route", word}, {"params", params}, {"full_path", c.full_path()}});
  };
}

// Covers both registration orders: /dataset/:id comes before /dataset/ping, while /user/me comes
// before /user/:id. The fixed segment has to win in both, so precedence cannot rest on which route
// was added first.
TEST(Engine, RoutesFixedBeforeParameterAndCatchAll) {
  Engine e;
  auto& v1 = e.group("/api/v1");
  v1.GET("/dataset/:id", says("get"));
  v1.GET("/dataset/ping", says("ping"));
  v1.GET("/dataset/:id/column/:column_id", says("column"));
  v1.PUT("/user/me", says("edit-self"));
  v1.PUT("/user/:id", says("edit"));
  e.GET("/swagger/*any", says("swagger"));
  e.any("/proxy/:module_name/*path", {says("proxy")});
  TestServer ts(e);
  auto client = testing::no_redirect_client();

  // Each case holds the path as sent, the word of the route that should answer and the exact
  // parameters. A catch-all value keeps its leading slash, so /swagger/ gives "/", and values
  // arrive decoded: /proxy/manager/api/v1/x%20y gives module_name "manager" and path "/api/v1/x
  // y".
  struct Case {
    std::string method, path, route;
    nlohmann::json params;
  } cases[] = {
      {"GET", "/api/v1/dataset/ping", "ping", nlohmann::json::object()},
      {"GET", "/api/v1/dataset/7", "get", {{"id", "7"}}},
      {"GET", "/api/v1/dataset/7/column/c9", "column", {{"id", "7"}, {"column_id", "c9"}}},
      {"PUT", "/api/v1/user/me", "edit-self", nlohmann::json::object()},
      {"PUT", "/api/v1/user/5", "edit", {{"id", "5"}}},
      {"GET", "/swagger/index.html", "swagger", {{"any", "/index.html"}}},
      {"GET", "/swagger/", "swagger", {{"any", "/"}}},
      {"POST", "/proxy/manager/api/v1/x%20y", "proxy", {{"module_name", "manager"}, {"path", "/api/v1/x y"}}},
  };
  for (const auto& c : cases) {
    http_client::Request r;
    r.method = c.method;
    r.url = ts.url(c.path);
    auto res = client.Do(kCtx, r);
    ASSERT_TRUE(res) << res.error().what();
    EXPECT_EQ(res->status, 200) << c.method << " " << c.path;
    EXPECT_EQ(res->headers.get("content-type"), "application/json; charset=utf-8");
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["route"], c.route) << c.path;
    EXPECT_EQ(j["params"], c.params) << c.path;
  }
}

// Checks the redirect in both directions: the dataset routes are registered without the slash and
// requested with it, the user route the other way round. The client must not follow redirects
// here, or the status and Location would be hidden behind the final answer.
TEST(Engine, TrailingSlashRedirectsAndPlainNotFound) {
  Engine e;
  e.GET("/api/v1/dataset", says("list"));
  e.POST("/api/v1/dataset", says("create"));
  e.GET("/api/v1/user/", says("users"));
  TestServer ts(e);
  auto client = testing::no_redirect_client();

  // The query has to survive the redirect: only the slash before "?limit=5" goes away.
  auto get = client.get(kCtx, ts.url("/api/v1/dataset/?limit=5"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->headers.get("Location"), "/api/v1/dataset?limit=5");

  // A 307 obliges the client to repeat the same method and body, whereas after a 301 many clients
  // turn a POST into a GET and would reach the list route instead of create.
  auto post = client.send(kCtx, "POST", ts.url("/api/v1/dataset/"), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->headers.get("Location"), "/api/v1/dataset");

  auto add = client.get(kCtx, ts.url("/api/v1/user"));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 301);
  EXPECT_EQ(add->headers.get("Location"), "/api/v1/user/");

  // Unknown path, and a known path with another method: both plain 404.
  for (auto [m, p] : {std::pair{"GET", "/nope"}, std::pair{"DELETE", "/api/v1/dataset"}}) {
    http_client::Request r;
    r.method = m;
    r.url = ts.url(p);
    auto res = client.Do(kCtx, r);
    ASSERT_TRUE(res);
    // DELETE on /api/v1/dataset gives 404 rather than 405, although GET and POST exist there.
    EXPECT_EQ(res->status, 404) << p;
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_TRUE(res->headers.get("Content-Type").starts_with("text/plain"));
  }

  // The client follows redirects by default and lands on the route.
  http_client::Client follow;
  auto followed = follow.get(kCtx, ts.url("/api/v1/dataset/"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(followed->body)["route"], "list");
}

// Every step appends a word to one list, so comparing the list after a request shows which steps
// ran and in what order. The list is cleared between requests to keep each trace separate.
TEST(Engine, MiddlewareOrderNextAbortAndValues) {
  Engine e;
  std::vector<std::string> order;
  std::mutex m;
  // Handlers run on the server's threads, not on the test's thread, so appending takes the lock.
  auto note = [&](std::string s) {
    std::lock_guard l(m);
    order.push_back(std::move(s));
  };
  // What follows next() runs after the rest of the chain has returned, which is why this step can
  // note the final status, including the 401 of an aborted request and the 404 of an unmatched
  // one.
  e.use([&](Context& c) {
    note("log-in");
    c.next();
    note("log-out:" + std::to_string(c.response().status));
  });
  auto& api = e.group("/api");
  // Registered before api.use() below, so its chain has no auth step and the expected trace is
  // log-in, health, log-out:200.
  api.GET("/health-check", [&](Context& c) {
    note("health");
    c.text(200, "ok");
  });
  // This step does not call next(): the chain goes on by itself when a step returns without
  // aborting. With X-Deny set to 1 the abort keeps the handler from running, yet the outer step
  // still reaches its log-out.
  api.use([&](Context& c) {
    note("auth");
    c.set("userAuthenticated", true);
    c.set_value(std::make_shared<std::string>("typed"));
    if (c.header("X-Deny") == "1") {
      c.abort_with_json_ordered(401, nlohmann::ordered_json{{"code", 0}, {"message", "Unauthorized"}});
    }
  });
  api.GET("/v1/me", [&](Context& c) {
    note("handler");
    c.json(200, {{"auth", c.get_bool("userAuthenticated")}, {"typed", *c.value<std::string>()}});
  });
  e.no_route({[&](Context& c) { note("fallback:" + c.path()); }});
  TestServer ts(e);
  auto client = testing::no_redirect_client();

  auto h = client.get(kCtx, ts.url("/api/health-check"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"log-in", "health", "log-out:200"}));

  order.clear();
  auto me = client.get(kCtx, ts.url("/api/v1/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(nlohmann::json::parse(me->body), (nlohmann::json{{"auth", true}, {"typed", "typed"}}));
  EXPECT_EQ(order, (std::vector<std::string>{"log-in", "auth", "handler", "log-out:200"}));

  order.clear();
  // Sent in lower case while the auth step asks for "X-Deny", so this also relies on header names
  // matching without regard to case.
  auto denied = client.get(kCtx, ts.url("/api/v1/me"), {{"x-deny", "1"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, R"({"code":0,"message":"Unauthorized"})");
  EXPECT_EQ(order, (std::vector<std::string>{"log-in", "auth", "log-out:401"}));

  // The engine-wide step and the fallback both see an unmatched path; nobody answers, so 404 text.
  order.clear();
  auto miss = client.get(kCtx, ts.url("/elsewhere"));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "404 page not found");
  EXPECT_EQ(order, (std::vector<std::string>{"log-in", "fallback:/elsewhere", "log-out:404"}));
}

// Compares two ways a throwing handler ends in a 500. Without recovery the exception reaches the
// server, which writes it to error_log; under recovery the report callback gets the message and
// the client gets a JSON body.
TEST(Engine, ExceptionsBecome500) {
  Engine e;
  e.GET("/bare", [](Context&) -> void { throw std::runtime_error("boom"); });
  std::string reported;
  auto& g = e.group("/guarded");
  // Has to precede the registration of /x, since a route takes the middleware its group has at
  // that moment. With answer left empty, the default JSON body checked below is used.
  g.use(recovery({.report = [&](Context&, std::string_view what) { reported = what; }, .answer = {}}));
  g.GET("/x", [](Context&) -> void { throw std::runtime_error("kaput"); });
  std::vector<std::string> logged;
  std::mutex m;
  ServerSettings s;
  s.error_log = [&](std::string_view line) {
    std::lock_guard l(m);
    logged.emplace_back(line);
  };
  TestServer ts(e, s);
  auto client = testing::no_redirect_client();

  auto bare = client.get(kCtx, ts.url("/bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 500);
  auto guarded = client.get(kCtx, ts.url("/guarded/x"));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 500);
  EXPECT_EQ(guarded->body, R"({"Message":"internal server error"})");
  EXPECT_EQ(reported, "kaput");
  std::lock_guard l(m);
  // Exactly one line: "boom" from the bare route. "kaput" was dealt with by recovery and must not
  // show up here as well.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

}  // namespace
}  // namespace tools::http
