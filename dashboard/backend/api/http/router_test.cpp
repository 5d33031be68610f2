// The dashboard's route table and chains in process: users and share-link visitors, the audit step, the
// open routes, recovery and the static files.
#include "dashboard/backend/api/http/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace dashboard::api::http {
namespace {

namespace fs = std::filesystem;
namespace module = ::tools::module;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// Plays the access service: token "ann" is user 7, "ghost" is user 8, and any other token fails,
// which the tests expect to surface as 401.
struct FakeManager : module::ManagerAccess {
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const Ctx&,
                                                                           const std::string& token) override {
    module::UserAccessInfo u;
    if (token == "ann") u.user_id = 7;
    else if (token == "ghost") u.user_id = 8;  // no row in the users mirror
    else return ::tools::platform::fail("GetUserAccess: status 401");
    u.has_access_codes = std::vector<std::int64_t>{1, 2};
    return module::ModuleHasAccessResponse{0, u};
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(
      const Ctx&, const std::string& hash) override {
    // This failure is expected to reach the client as a 400 carrying this text, unlike a bad
    // token, which gives 401.
    if (hash == "expired") return ::tools::platform::fail("share link expired");
    module::ShareResponse r;
    r.hash = hash;
    // Every hash except "expired" yields a share of project 5; "other-space" differs only in its
    // space, which isolates that half of the scope check.
    r.space = hash == "other-space" ? 2 : 1;
    r.source_id = 5;
    // Share visitors therefore show up as user 7, just like "ann"; in the answers only "audited"
    // tells the two apart.
    r.user_access_info.user_id = 7;  // the creator
    return std::optional<module::ShareResponse>(r);
  }
};

// Keeps system log lines in memory for the tests to search. The mutex guards lines because
// requests may be logged on another thread than the one that reads.
struct Lines : ::tools::logging::LineLogger {
  std::mutex m;
  std::vector<std::string> lines;
  void InfoStr(const Ctx&, const std::string& t) override { add(t); }
  void ErrorStr(const Ctx&, const std::string& t) override { add(t); }
  void add(const std::string& t) {
    std::lock_guard l(m);
    lines.push_back(t);
  }
  // Matches a substring of a single line. It takes the same non-recursive mutex as add(), so
  // neither may call the other.
  bool any(const std::string& part) {
    std::lock_guard l(m);
    for (const auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// Each test gets its own folder, router and running server. Members are destroyed in reverse order
// of declaration, so the server goes before the router whose engine it uses, and the folder goes
// last.
struct Fixture : ::testing::Test {
  Fixture() {
    log = ::tools::logging::new_logger();
    auto audit = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {});
    audit_logger = std::make_unique<::tools::logging::user_logger::UserLogger>(std::move(*audit));
    // The middleware gets a plain pointer to cache, which the fixture has to keep alive for it.
    auth =
        ::tools::middleware::NewAuthMiddleware(std::make_shared<FakeManager>(), "", {.cache = &cache, .logger = log});
    RouterDependencies d;
    d.auth = auth;
    d.user_logger = std::make_shared<middleware::UserLogger>(
        [](const ::tools::user_context::UserContext&, std::uint64_t id) -> ::tools::platform::Result<std::string> {
          // Only user 7 has a login here, so "ghost" is authorized but served without an audit
          // logger.
          return id == 7 ? std::string("ann") : std::string();
        },
        [this] { return *audit_logger; }, log);
    d.rest = ::tools::rest_service::NewRestService();
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = system;
    d.tmp_storage = dir.path() / "tmp";
    d.health_check = [](Context& c) { c.json(200, {{"success", 1}}); };
    d.metrics = [](Context& c) { c.json(200, {{"cpu", 0}}); };
    // Creates tmp as well, so it must precede the files written into it. The folder carries a
    // valid upload name, which leaves the regular-file check to refuse it.
    fs::create_directories(dir.path() / "tmp" / "svg-77");
    // The one file the static route may serve; its script element shows that the content is
    // delivered unchanged and only the headers restrain it.
    std::ofstream(dir.path() / "tmp" / "svg-123") << "<svg><script>alert(1)</script></svg>";
    std::ofstream(dir.path() / "tmp" / "svg-77" / "svg-1") << "<svg/>";
    // This file and the export below exist directly under the root, so only the name check keeps
    // them from being served.
    std::ofstream(dir.path() / "tmp" / "4711") << "a parked component package";
    std::ofstream(dir.path() / "tmp" / "export-99.csv") << "another user's rows";
    std::ofstream(dir.path() / "secret.txt") << "outside";
    // The link's name passes the name check, so this covers the later one: its resolved parent is
    // the folder above tmp.
    fs::create_symlink(dir.path() / "secret.txt", dir.path() / "tmp" / "svg-9");
    Handlers h;
    // Stand-ins of later subsystems' handlers.
    auto who = [](Context& c) {
      // Reports what the chain left on the request: the user id and whether an audit logger was
      // attached. MustGetUserAccessInfo needs an authorizer to have run, so this handler suits
      // only guarded routes.
      auto logger = middleware::TryGetUserLogger(c);
      c.json(200, {{"user", ::tools::middleware::MustGetUserAccessInfo(c).user_id.value_or(0)},
                   {"audited", logger != nullptr}});
    };
    // Only these five names are supplied. The remaining routes answer 501, apart from the static
    // files, which the router supplies itself, and the tests rely on that.
    h["project Get"] = who;
    h["project DeleteMultiple"] = who;
    h["layer Create"] = who;
    h["embed-video Get"] = who;
    // Throws on purpose, to drive the recovery middleware.
    h["renderer GetPayload"] = [](Context&) { throw std::runtime_error("boom"); };
    router = NewRouter(std::move(d), std::move(h));
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());
  }
  // Sends a request without a body and returns status and parsed JSON. A failed transfer marks the
  // test as failed and yields status 0.
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                      ::tools::http::Headers headers = {}) {
    auto r = client.Do(Ctx(), {method, server->url(path), std::move(headers), ""});
    EXPECT_TRUE(r);
    if (!r) return {0, nullptr};
    // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
    // ending the test by a throw.
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }

  ::tools::testing::TempDir dir;
  ::tools::platform::TimerService timers;
  // Declared after timers, which it refers to, and before auth and router, which use it, so it is
  // destroyed in between.
  module::DefaultCacheBackend cache{timers};
  std::shared_ptr<::tools::logging::Logger> log;
  std::shared_ptr<Lines> system = std::make_shared<Lines>();
  std::unique_ptr<::tools::logging::user_logger::UserLogger> audit_logger;
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::unique_ptr<Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

const nlohmann::json kUnauthorized = {{"message", "Unauthorized"}, {"code", 0}};
// The full answer of the id range step for one field. Bodies are compared whole, so an additional
// key would fail the test too.
nlohmann::json kIdAboveRange(const char* field) {
  return {{"code", "validation error"},
          {"httpCode", 400},
          {"title", "Validation request error"},
          {"message", "validation error"},
          {"errors", {{field, {{"key", "max"}, {"condition", "9223372036854775807"}}}}}};
}
const nlohmann::json kForbidden = {{"code", "forbidden"}, {"httpCode", 403}, {"title", "Forbidden"}, {"message", ""}};

// Runs the rows in order against one server, covering the chains from token to answer. For
// example, POST /project/5/layer with a share hash gets 401 although its chain lists the share
// authorizer, since that one passes GET only; project 6 with the same hash gets as far as the
// scope step and its 403.
TEST_F(Fixture, UsersAndShareLinks) {
  struct Case {
    const char* method;
    const char* path;
    ::tools::http::Headers headers;
    int status;
    // A row's nullptr becomes JSON null, which skips the body comparison; the status is still
    // checked.
    nlohmann::json body;  // null: not compared
  } cases[] = {
      // Users, audited when the mirror knows them.
      {"GET", "/api/v1/project/5", {{"Authorization", "ann"}}, 200, {{"user", 7}, {"audited", true}}},
      {"GET", "/api/v1/project/9", {{"Authorization", "ghost"}}, 200, {{"user", 8}, {"audited", false}}},
      {"GET", "/api/v1/embed-video/get", {{"Authorization", "ann"}}, 200, {{"user", 7}, {"audited", false}}},
      {"GET", "/api/v1/embed-video/get", {}, 401, kUnauthorized},
      {"GET", "/api/v1/project/5", {{"Authorization", "bad"}}, 401, kUnauthorized},
      // A share link reads its project only, on GET only; it never passes a route for users.
      {"GET", "/api/v1/project/5", {{"Shared-Hash", "h"}}, 200, {{"user", 7}, {"audited", false}}},
      {"GET", "/api/v1/project/6", {{"Shared-Hash", "h"}}, 403, kForbidden},
      {"GET", "/api/v1/project/5", {{"Shared-Hash", "other-space"}}, 403, kForbidden},
      {"POST", "/api/v1/project/5/layer", {{"Shared-Hash", "h"}}, 401, kUnauthorized},
      {"DELETE", "/api/v1/project", {{"Shared-Hash", "h"}}, 401, kUnauthorized},
      {"DELETE", "/api/v1/project", {{"Authorization", "ann"}}, 200, {{"user", 7}, {"audited", true}}},
      {"GET",
       "/api/v1/project/5",
       {{"Shared-Hash", "expired"}},
       400,
       {{"code", "bad request"}, {"message", "share link expired"}}},
      // An id above the store's bigint range is the field's error, before any handler (the stand-in would
      // answer 200); the largest one in range passes.
      {"GET", "/api/v1/project/9223372036854775808", {{"Authorization", "ann"}}, 400, kIdAboveRange("id")},
      {"GET", "/api/v1/project/9223372036854775807", {{"Authorization", "ann"}}, 200, nullptr},
      {"POST",
       "/api/v1/project/5/layer?layer_id=18446744073709551615",
       {{"Authorization", "ann"}},
       400,
       kIdAboveRange("layer_id")},
      {"DELETE",
       "/api/v1/project?ids=1&ids=09223372036854775808",
       {{"Authorization", "ann"}},
       400,
       kIdAboveRange("ids")},
      {"GET", "/api/v1/project/9223372036854775808", {}, 401, kUnauthorized},
      // Routes not built answer 501 after their chain; open ones need no token.
      {"GET", "/api/v1/theme", {}, 401, kUnauthorized},
      {"GET", "/api/v1/theme", {{"Authorization", "ann"}}, 501, nullptr},
      {"GET", "/api/v1/tiles/1/2/3.png", {}, 501, nullptr},
      // Payloads are parked by signed-in users only; the browser fetches them back without a token.
      {"POST", "/api/v1/renderer/export-image/test", {}, 401, kUnauthorized},
      {"POST", "/api/v1/renderer/export-image/test", {{"Authorization", "ann"}}, 501, nullptr},
      {"GET", "/api/health-check", {}, 200, {{"success", 1}}},
      {"GET", "/api/v1/metrics", {}, 200, {{"cpu", 0}}},
      // A failure escaping a handler.
      {"GET",
       "/api/v1/renderer/payload/x",
       {},
       500,
       {{"code", "internal server error"}, {"httpCode", 500}, {"title", "Internal server error"}, {"message", ""}}},
  };
  for (auto& c : cases) {
    auto [status, body] = call(c.method, c.path, c.headers);
    // EXPECT rather than ASSERT, with method and path in the message, so one failing row does not
    // hide the others.
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    if (!c.body.is_null()) {
      EXPECT_EQ(body, c.body) << c.method << " " << c.path;
    }
  }
  // These read the log left by the rows above: the recovery line comes from the throwing payload
  // handler, and the two service endpoints were called but must leave no line.
  EXPECT_TRUE(system->any("Path=/api/v1/project/5"));
  EXPECT_TRUE(system->any("[Recovery] panic recovered"));
  EXPECT_FALSE(system->any("/api/health-check"));
  EXPECT_FALSE(system->any("/api/v1/metrics"));
}

// The tile proxy is open without log-in: it reads at most kTilesBodyLimit of a body; a larger one is refused
// 413 before any step runs (within the bound, the stand-in router's unbuilt handler answers 501).
TEST_F(Fixture, TilesRefuseALargeBody) {
  struct Case {
    std::size_t bytes;
    int status;
  };
  // Both sides of the bound: 65536 bytes reach the unbuilt handler, 65537 are refused. The 64 MiB
  // body is far above it.
  for (const Case& c : {Case{kTilesBodyLimit, 501}, Case{kTilesBodyLimit + 1, 413}, Case{64 << 20, 413}}) {
    auto r = client.Do(Ctx(), {"POST", server->url("/api/v1/tiles/1/2/3.png"), {}, std::string(c.bytes, 't')});
    // Also requires that the client receives an answer even when the server refuses a body it has
    // not read.
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, c.status) << c.bytes;
  }
}

// Checks the one file that is served, by GET and HEAD, then a list of names that must each give
// 404 without leaking file content.
TEST_F(Fixture, StaticRouteServesOnlyParkedSvgUploads) {
  ::tools::http::Headers user{{"Authorization", "ann"}};
  for (const char* method : {"GET", "HEAD"}) {
    auto ok = client.Do(Ctx(), {method, server->url("/api/v1/svg/static/svg-123"), user, ""});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << method;
    EXPECT_EQ(ok->body, std::string(method) == "GET" ? "<svg><script>alert(1)</script></svg>" : "") << method;
    EXPECT_EQ(ok->headers.get("Content-Type"), "image/svg+xml") << method;
    // Spelled out instead of using kSvgContentSecurityPolicy, so a change to the constant shows up
    // here.
    EXPECT_EQ(ok->headers.get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(ok->headers.get("X-Content-Type-Options"), "nosniff");
    // The length of the file's text, 36 characters. HEAD must announce the same length although
    // its body is empty.
    EXPECT_EQ(ok->headers.get("Content-Length"), "36") << method;
  }
  // (A client that folds "x/../../" itself asks for another route, which does not serve the file either.)
  auto folded = client.Do(Ctx(), {"GET", server->url("/api/v1/svg/static/svg-77/../../secret.txt"), user, ""});
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->body.find("outside"), std::string::npos);
  // Covers encoded dots and slashes, a real file one level too deep, the link, the folder, an
  // empty name, files with other names, an upload that does not exist, and near misses in suffix
  // and letter case.
  for (const char* path :
       {"/api/v1/svg/static/%2e%2e/secret.txt", "/api/v1/svg/static/svg-77/%2e%2e/%2e%2e/secret.txt",
        "/api/v1/svg/static/..%2fsecret.txt", "/api/v1/svg/static/svg-77%2fsvg-1", "/api/v1/svg/static/svg-77/svg-1",
        "/api/v1/svg/static/svg-9", "/api/v1/svg/static/svg-77", "/api/v1/svg/static/", "/api/v1/svg/static/4711",
        "/api/v1/svg/static/export-99.csv", "/api/v1/svg/static/svg-124", "/api/v1/svg/static/svg-123.svg",
        "/api/v1/svg/static/SVG-123"}) {
    auto r = client.Do(Ctx(), {"GET", server->url(path), user, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    // "outside" and "rows" occur in the files that must stay hidden, so finding either would mean
    // their content got out.
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("rows"), std::string::npos) << path;
  }
  // The same file that was served above, now without a token: the route is not an open one.
  EXPECT_EQ(call("GET", "/api/v1/svg/static/svg-123").first, 401);
}

// The API browser: its page, the document it loads and the page's own files, open to anyone; GET only.
TEST_F(Fixture, SwaggerServesTheApiBrowser) {
  // None of these requests carries a token, so each row also shows that the page asks for no
  // log-in.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* content_type;  // nullptr: not compared
  } cases[] = {
      {"GET", "/swagger/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/swagger/swagger-ui-bundle.js", 200, "application/javascript"},
      {"GET", "/swagger/swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"GET", "/swagger/doc.json", 200, nullptr},
      {"GET", "/swagger/other.js", 404, nullptr},
      {"POST", "/swagger/index.html", 405, nullptr},
  };
  for (const auto& c : cases) {
    auto r = client.Do(Ctx(), {c.method, server->url(c.path), {}, ""});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (c.content_type) {
      EXPECT_EQ(r->headers.get("Content-Type"), c.content_type) << c.path;
    }
  }
  auto page = client.Do(Ctx(), {"GET", server->url("/swagger/index.html"), {}, ""});
  ASSERT_TRUE(page);
  // The page has to name the document it loads, or the browser would show an API other than this
  // one.
  EXPECT_NE(page->body.find("doc.json"), std::string::npos);
  auto doc = call("GET", "/swagger/doc.json").second;
  EXPECT_EQ(doc.value("basePath", ""), "/proxy/dashboard") << doc.dump().substr(0, 200);
  // The table writes this path as "/project/:id", so the check covers both the added prefix and
  // the rewritten parameter. If "paths" were absent, the lookup would give null and the check
  // would fail without a crash.
  EXPECT_TRUE(doc["paths"].contains("/api/v1/project/{id}")) << doc["paths"].dump().substr(0, 400);
}

TEST(RouteTable, EveryRouteOnceAndUnbuiltOnesMarked) {
  std::set<std::string> seen;
  // insert() reports false for a pair already seen. Method and path together form the key, so
  // several methods on one path are fine.
  for (const auto& r : route_table()) EXPECT_TRUE(seen.insert(r.method + " " + r.path).second) << r.path;
  // Adding or removing a route means changing this count, which catches a row lost by accident.
  EXPECT_EQ(route_table().size(), 57u);
}

}  // namespace
}  // namespace dashboard::api::http
