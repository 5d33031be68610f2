/*
 * Sends requests through an engine with the access-log step installed and inspects the lines it
 * hands to a recording logger. The test formatter turns each record into JSON, so single fields
 * can be checked after parsing. One test covers levels, sizes and skipped paths, the other the
 * removal of credentials.
 */
#include "common/backend/tools/module/log_middleware.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/test_server.hpp"

namespace tools::module {
namespace {

// Records the level by which method was called. Lines are added while requests are served, hence
// the lock.
struct Lines : logging::LineLogger {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> lines;  // level, text
  void InfoStr(const platform::Ctx&, const std::string& t) override { add("info", t); }
  void ErrorStr(const platform::Ctx&, const std::string& t) override { add("error", t); }
  void add(std::string l, const std::string& t) {
    std::lock_guard g(m);
    lines.emplace_back(std::move(l), t);
  }
};

// The formatter of the tests writes every field of the record as JSON.
std::string dump_all(const LogParams& p) {
  nlohmann::json headers = nlohmann::json::object();
  // Request is not null here because the fixture leaves FormatterReadsRequest at its default of
  // true. Headers that share a name collapse into the last one.
  for (const auto& [k, v] : p.Request->headers) headers[k] = v;
  // "careless" reads the live header through Keys and so bypasses the redacted copy; only the
  // final scrub of the formatted text can remove that credential.
  return nlohmann::json{{"status", p.StatusCode},
                        {"method", p.Method},
                        {"path", p.Path},
                        {"error", p.ErrorMessage},
                        {"size", p.BodySize},
                        {"body", p.ResponseBody},
                        {"headers", headers},
                        {"target", p.Request->target},
                        {"careless", std::string(p.Keys->header("Authorization"))}}
      .dump();
}

struct Fixture {
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  http::Engine engine;
  explicit Fixture(bool with_response) {
    engine.use(LogMiddleware({.Logger = out,
                              .Formatter = dump_all,
                              .SkipPaths = {"/api/health-check"},
                              .WithResponse = with_response,
                              .Secrets = {"module-secret-xyz"}}));
    engine.GET("/ok", [](http::Context& c) { c.json(200, {{"token", "resp-token-1"}, {"name", "n"}}); });
    engine.GET("/api/health-check", [](http::Context& c) { c.text(200, "ok"); });
    engine.GET("/empty", [](http::Context& c) { c.status(204); });
    engine.GET("/err", [](http::Context& c) {
      // Two errors, to show that they are numbered in the order they were added. Attached errors,
      // not the status 500, are what raise the line to error level.
      c.add_error(platform::Error("first"));
      c.add_error(platform::Error("second"));
      c.text(500, "bad");
    });
  }
  // Returns null JSON when there is no such line, so a comparison fails instead of reading past
  // the end.
  nlohmann::json line(std::size_t i, std::string* level = nullptr) {
    std::lock_guard g(out->m);
    if (i >= out->lines.size()) return nullptr;
    if (level) *level = out->lines[i].first;
    return nlohmann::json::parse(out->lines[i].second);
  }
};

TEST(LogMiddleware, RecordsAndLevels) {
  Fixture f(true);
  http::testing::TestServer s(f.engine);
  auto client = http::testing::no_redirect_client();
  platform::Ctx ctx;
  auto r = client.get(ctx, s.url("/ok?x=1&y=2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body)["token"], "resp-token-1");  // the client gets the body unchanged
  ASSERT_TRUE(client.get(ctx, s.url("/api/health-check?verbose=1")));
  ASSERT_TRUE(client.get(ctx, s.url("/empty")));
  ASSERT_TRUE(client.get(ctx, s.url("/err")));

  ASSERT_EQ(f.out->lines.size(), 3u);  // the skipped path is matched without its query
  std::string level;
  auto ok = f.line(0, &level);
  EXPECT_EQ(level, "info");
  EXPECT_EQ(ok["path"], "/ok?x=1&y=2");
  EXPECT_EQ(ok["method"], "GET");
  EXPECT_EQ(ok["status"], 200);
  // The size is that of the body the client received, not of the redacted copy in the record.
  EXPECT_EQ(ok["size"], r->body.size());
  EXPECT_EQ(nlohmann::json::parse(ok["body"].get<std::string>()),
            nlohmann::json::parse(R"({"token":"[REDACTED]","name":"n"})"));
  EXPECT_EQ(f.line(1)["size"], -1);
  auto err = f.line(2, &level);
  EXPECT_EQ(level, "error");
  EXPECT_EQ(err["error"], "Error #01: first\nError #02: second\n");
}

TEST(LogMiddleware, CredentialsNeverReachTheLine) {
  Fixture f(true);
  http::testing::TestServer s(f.engine);
  auto client = http::testing::no_redirect_client();
  // Each credential travels by its own route: query, scheme header, cookie, module token and share
  // hash. X-Note has a harmless name but repeats the module secret, so it tests removal by value.
  auto r = client.get(platform::Ctx(), s.url("/ok?token=query-tok-9&password=hunter22&x=1"),
                      {{"Authorization", "Bearer bearer-tok-7"},
                       {"Cookie", "theme=dark; token=cookie-tok-8"},
                       {"Module-Token", "module-secret-xyz"},
                       {"Shared-Hash", "share-hash-5"},
                       {"X-Note", "module-secret-xyz inside"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(f.out->lines.size(), 1u);
  const std::string text = f.out->lines[0].second;
  // The last entry comes from the response body, which is captured because the fixture was built
  // with true.
  for (const char* secret : {"query-tok-9", "hunter22", "bearer-tok-7", "cookie-tok-8", "module-secret-xyz",
                             "share-hash-5", "resp-token-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  auto line = f.line(0);
  // Names, order and the harmless x=1 survive, so the line stays useful for tracing a request.
  EXPECT_EQ(line["path"], "/ok?token=[REDACTED]&password=[REDACTED]&x=1");
  // Only the secret is cut out; a header redacted by its name would have lost " inside" as well.
  EXPECT_EQ(line["headers"]["X-Note"], "[REDACTED] inside");
  EXPECT_EQ(line["careless"], "[REDACTED]");  // the whole header value is a credential
}

}  // namespace
}  // namespace tools::module
