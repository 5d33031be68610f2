// The shared client against a loopback server: decorators, trace headers, request lines, no cookie jar,
// the time-out, and the JSON exchange rules every service client stands on.
#include "common/backend/tools/remote/http_client_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/remote/exchange.hpp"

namespace tools::remote {
namespace {

using namespace std::chrono_literals;
using tools::http::Context;
using tools::http::testing::TestServer;

// Keeps the context beside the text, so a test can check which trace a line was written under.
struct Line {
  platform::Ctx ctx;
  std::string text;
};
// The mutex guards recording only; tests read lines directly, after the exchange has returned.
class CaptureLogger : public tools::logging::LineLogger {
 public:
  void InfoStr(const platform::Ctx& ctx, const std::string& t) override {
    std::lock_guard lk(m);
    lines.push_back({ctx, t});
  }
  // Errors land in the same list, so an empty list means that neither level was written.
  void ErrorStr(const platform::Ctx& ctx, const std::string& t) override { InfoStr(ctx, t); }
  std::mutex m;
  std::vector<Line> lines;
};

// Echoes what arrived: the trace header and the cookie header; sets a cookie; /fail answers 500; /slow
// answers after 2 s.
struct EchoServer {
  EchoServer() {
    engine.any("/*path", {[](Context& c) {
                 // One second outlasts the 300 ms time-out of the test that asks for /slow, yet
                 // keeps the server's shutdown short.
                 if (c.path() == "/slow") std::this_thread::sleep_for(1s);
                 c.set_header("Set-Cookie", "token=user-a-session; Path=/");
                 // Reports the request headers inside the body, so the client side can assert on
                 // what was really sent. The session value is a marker for the redaction check.
                 nlohmann::json j{{"traceparent", c.header("traceparent")},
                                  {"cookie", c.header("Cookie")},
                                  {"session", "s3cr3t"},
                                  {"body", c.body()}};
                 c.json(c.path() == "/fail" ? 500 : 200, j);
               }});
    server = std::make_unique<TestServer>(engine);
  }
  tools::http::Engine engine;
  std::unique_ptr<TestServer> server;
};

TEST(HTTPClientService, WithoutOptionsNoTraceHeaderAndNoCookieKept) {
  EchoServer s;
  auto svc = NewHTTPClientService();
  const auto& client = svc->GetClient();
  EXPECT_EQ(client.settings().timeout, 120s);
  EXPECT_EQ(client.settings().max_redirects, 10);
  // The context does carry a span, so the empty traceparent below shows that without the option
  // nothing is injected.
  platform::Ctx ctx = platform::Ctx().with_value(
      std::make_shared<tools::logging::SpanContext>(tools::logging::SpanContext::child_of(nullptr)));
  for (int i = 0; i < 2; ++i) {  // the second exchange must not carry the first answer's cookie
    auto r = client.get(ctx, s.server->url("/x"));
    ASSERT_TRUE(r) << r.error().what();
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["traceparent"], "");
    EXPECT_EQ(j["cookie"], "") << "attempt " << i;
  }
}

// Sends one request through both layers and compares three views of it: what the server received,
// what the caller got back and what the log line shows.
TEST(HTTPClientService, LoggerAndTraceInjection) {
  EchoServer s;
  auto log = std::make_shared<CaptureLogger>();
  // The logger comes first and so ends up inside the tracing layer; the trace id check on the
  // line's context at the end depends on this order.
  auto svc = NewHTTPClientService({WithLogger(log, request_logger::ClientRequestFormatter, true),
                                   WithTraceInjection(std::make_shared<tools::tracing::W3CPropagator>())});
  auto parent = tools::logging::SpanContext::child_of(nullptr);
  platform::Ctx ctx = platform::Ctx().with_value(std::make_shared<tools::logging::SpanContext>(parent));

  auto r = svc->GetClient().send(ctx, "POST", s.server->url("/fail?token=abc&a=1"), "payload", "text/plain");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 500);  // an error status is returned like any other answer
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["session"], "s3cr3t") << "the caller reads the body unchanged";
  EXPECT_EQ(j["body"], "payload");

  std::string tp = j["traceparent"];
  // A W3C traceparent is version, trace id, span id and flags joined by dashes: 2+1+32+1+16+1+2 =
  // 55 characters. The trace id therefore starts at offset 3 and the span id at 36.
  ASSERT_EQ(tp.size(), 55u) << tp;
  EXPECT_EQ(tp.substr(3, 32), parent.trace_id_hex());
  EXPECT_NE(tp.substr(36, 16), parent.span_id_hex()) << "a client span of its own";

  ASSERT_EQ(log->lines.size(), 1u);
  const auto& line = log->lines[0];
  // Group 1 is the duration's unit and group 2 the response body, which is why the checks below
  // read m[2]. In the URL only the token value is masked, while a=1 stays readable.
  std::regex re(
      R"re( client request \| Duration=[0-9.]+(ns|µs|ms|s) \| Status=500 Internal Server Error \| RemoteAddr= \| )re"
      R"re(Method=POST \| URL=http://127\.0\.0\.1:\d+/fail\?token=\[REDACTED\]&a=1 \| ResponseBody=(.*) )re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line.text, m, re)) << line.text;
  EXPECT_NE(m[2].str().find("\"session\":\"[REDACTED]\""), std::string::npos) << line.text;
  EXPECT_EQ(m[2].str().find("s3cr3t"), std::string::npos) << line.text;
  // The line is written in the client span's context: same trace as the caller.
  EXPECT_EQ(tools::logging::trace_id_of(line.ctx), parent.trace_id_hex());
}

// Covers two ways to get no answer, a time-out and a refused connection, then a good exchange on
// the same client to show that the logger was attached all along.
TEST(HTTPClientService, FailedExchangesWriteNoLine) {
  EchoServer s;
  auto log = std::make_shared<CaptureLogger>();
  http_client::ClientSettings settings;
  settings.timeout = 300ms;
  // A null formatter selects the default rendering matched at the end.
  auto svc = NewHTTPClientServiceWith(settings, {WithLogger(log, nullptr, false)});

  auto slow = svc->GetClient().get(platform::Ctx(), s.server->url("/slow"));
  EXPECT_FALSE(slow) << "the whole-exchange time-out ends a slow answer";
  auto refused = svc->GetClient().get(platform::Ctx(), "http://127.0.0.1:1/x");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(log->lines.empty());

  auto ok = svc->GetClient().get(platform::Ctx(), s.server->url("/x"));
  ASSERT_TRUE(ok) << ok.error().what();
  ASSERT_EQ(log->lines.size(), 1u);
  // Default rendering: the eight fields in braces; no response body without WithResponse.
  EXPECT_TRUE(std::regex_match(
      log->lines[0].text,
      std::regex(R"(\{127\.0\.0\.1:\d+  http://127\.0\.0\.1:\d+/x  GET 200 OK  [0-9.]+(ns|µs|ms|s)\})")))
      << log->lines[0].text;
}

// ServiceURL keeps the base's own path and ReplacePath drops it: /analytics/ is gone from the last
// result.
TEST(Exchange, ServiceURLJoinsWithOneSlash) {
  struct Case {
    std::string base, path;
    http_client::QueryValues q;
    std::string want;
  };
  // Slashes at the seam collapse into one, even from "mgr//" plus "/api", but the path's trailing
  // slash stays. Query keys come out sorted, ids before user_id, while the values of one key keep
  // their order, 3 then 1.
  std::vector<Case> cases{
      {"http://h:1", "api/v1/x", {}, "http://h:1/api/v1/x"},
      {"http://h:1/", "api/v1/x", {}, "http://h:1/api/v1/x"},
      {"http://h:1/mgr//", "/api/v1/x/", {}, "http://h:1/mgr/api/v1/x/"},
      {"http://h:1/mgr",
       "user/",
       {{"user_id", {"5"}}, {"ids", {"3", "1"}}},
       "http://h:1/mgr/user/?ids=3&ids=1&user_id=5"},
  };
  for (const auto& c : cases) {
    auto u = ServiceURL(c.base, c.path, c.q);
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(*u, c.want) << c.base << " + " << c.path;
  }
  // The IPv6 bracket is never closed, so the base cannot be parsed and the result is an error, not
  // a URL.
  EXPECT_FALSE(ServiceURL("http://[::1", "x"));
  auto r = ReplacePath("http://h:1/analytics/", "/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "http://h:1/login");
}

// Each route stands for one kind of answer. An HTTP error status still counts as a completed
// exchange, so /err yields 404 and its body, whereas a body that cannot be decoded yields no
// response at all.
TEST(Exchange, DecodingRules) {
  tools::http::Engine e;
  e.GET("/ok", [](Context& c) { c.json(200, {{"v", 1}}); });
  e.GET("/empty", [](Context& c) { c.status(200); });
  e.GET("/none", [](Context& c) { c.status(204); });
  e.GET("/bad", [](Context& c) { c.data(200, "application/json", "{not json"); });
  e.GET("/wrongtype", [](Context& c) { c.json(200, {{"v", "text"}}); });
  e.GET("/err", [](Context& c) { c.json(404, {{"message", "gone"}}); });
  TestServer s(e);
  auto svc = NewHTTPClientServiceWith({.timeout = 10s}, {});
  // Returns the status and the decoded body, with -1 for a failed exchange. The body stays JSON
  // null when nothing was decoded.
  auto run = [&](const std::string& path, std::string* err_body = nullptr) {
    nlohmann::json out;
    // The decoder fills the local out, which is copied into the returned pair only after SendJSON
    // has finished.
    JsonCall call{.url = s.url(path), .on_success = DecodeInto(out)};
    // Set only on request, so the other calls run without an error decoder.
    if (err_body) call.on_error = DecodeRaw(*err_body);
    auto r = SendJSON(platform::Ctx(), svc->GetClient(), std::move(call));
    return std::make_pair(r.has_value() ? r->status : -1, out);
  };
  EXPECT_EQ(run("/ok").second["v"], 1);
  EXPECT_EQ(run("/empty").first, 200) << "an empty body is not decoded";
  EXPECT_EQ(run("/none").first, 204);
  EXPECT_EQ(run("/bad").first, -1) << "an undecodable answer fails the exchange";
  std::string body;
  EXPECT_EQ(run("/err", &body).first, 404);
  EXPECT_EQ(nlohmann::json::parse(body)["message"], "gone");

  // The body {"v":"text"} is valid JSON and would fit a plain json target; the int values of this
  // map are what make decoding fail.
  std::map<std::string, int> m;
  auto r2 = SendJSON(platform::Ctx(), svc->GetClient(), {.url = s.url("/wrongtype"), .on_success = DecodeInto(m)});
  EXPECT_FALSE(r2) << "a type mismatch is a decoding error";
}

}  // namespace
}  // namespace tools::remote
