// The look-up route against a fake of the four providers on the project's HTTP engine.
#include "dashboard/backend/api/http/client-api/embed-video/embed_video.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace dashboard::api::http::client_api::embed_video {
namespace {

namespace ev = internal::services::embed_video_service;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// The providers: oEmbed answers by the page address, Mail.Ru's information path with redirect chains
// ("/videos/v/redir/<k>/<id>.json" redirects k times), and a provider that stays silent until released.
struct FakeProviders {
  FakeProviders() {
    // Serves all three oEmbed paths. A word inside the page address selects the behaviour, so a
    // test case picks its failure through the address alone. Echoing c.path() in the title shows
    // which provider's path was called.
    auto oembed = [this](Context& c) {
      const std::string url(c.query("url"));
      if (c.query("format") != "json") return c.text(400, "format");
      if (url.find("silent") != std::string::npos) return silent(c);
      if (url.find("notjson") != std::string::npos) return c.text(200, "<html>nope</html>");
      if (url.find("nohtml") != std::string::npos) return c.json(200, {{"title", "t"}});
      // The 404 still carries a complete body, which lets a test tell a status check from a body
      // check.
      const int status = url.find("missing") != std::string::npos ? 404 : 200;
      c.json(status,
             {{"title", "T " + c.path()}, {"thumbnail_url", "http://img/1.jpg"}, {"html", "<iframe " + url + ">"}});
    };
    e.GET("/api/oembed/", oembed);
    e.GET("/api/oembed.json", oembed);
    e.GET("/oembed", oembed);
    e.GET("/videos/v/*rest", [this](Context& c) {
      const std::string rest(c.param("rest"));
      int k = 0;
      char id[64] = {0};
      // "/redir/5/77.json" gives k = 5 and id = "77". The width 63 leaves room for the terminator
      // in the 64-byte buffer, and the scan of the id stops at the dot.
      if (std::sscanf(rest.c_str(), "/redir/%d/%63[^.].json", &k, id) == 2) {
        // Each hop lowers k by one, so k = 5 means five redirects followed by the 200 at k = 0.
        if (k > 0) return c.redirect(302, "/videos/v/redir/" + std::to_string(k - 1) + "/" + id + ".json");
        return c.json(200, {{"meta", {{"id", id}, {"title", "Mail"}, {"poster", "http://img/p.jpg"}}}});
      }
      if (rest == "/silent/x/1.json") return silent(c);
      if (rest == "/noid/x/1.json") return c.json(200, {{"meta", {{"title", "x"}}}});
      // Reached only by ordinary look-ups: the redirect, silent and noid branches return earlier
      // and leave no entry.
      paths.push_back(rest);
      c.json(200, {{"meta", {{"id", "abc"}, {"title", "Mail"}, {"poster", "http://img/p.jpg"}}}});
    });
  }
  ~FakeProviders() { release(); }
  void silent(Context& c) {
    std::unique_lock l(m);
    // The wait gives up the mutex, so release() can take it from another thread. Twenty seconds is
    // far beyond the client's 400 ms timeout, yet keeps a forgotten release from blocking forever.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return released; });
    c.text(200, "{}");
  }
  void release() {
    // Setting the flag under the mutex means a handler cannot miss the wake-up between testing it
    // and going to sleep. The flag is not reset, so later silent requests answer at once.
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  ::tools::http::Engine e;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> paths;
};

// Chains the real route to the fake providers over two loopback servers: client, server, handler,
// use case, service, fake_server.
struct Fixture : ::testing::Test {
  Fixture() {
    // All four providers point at the same fake and are told apart by path. The Vimeo base ends in
    // a slash and the others do not. The 400 ms timeout is the bound that the silent cases run
    // into.
    ev::provider::Settings s{.mail_ru_api_url = fake_server.url(""),
                             .rutube_api_url = fake_server.url(""),
                             .vimeo_api_url = fake_server.url("/"),
                             .youtube_api_url = fake_server.url(""),
                             .connect_timeout = std::chrono::milliseconds(1000),
                             .timeout = std::chrono::milliseconds(400)};
    // Built from the inside out, because the use case refers to the service and the handler to the
    // use case.
    service = std::make_unique<ev::Service>(s);
    uc = std::make_unique<internal::use_cases::embed_video_use_case::UseCase>(*service);
    handler = std::make_unique<Handler>(uc.get(), ::tools::rest_service::NewRestService());
    e.GET("/api/v1/embed-video/get", [this](Context& c) { handler->Get(c); });
    server = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  ~Fixture() override {
    // Wakes blocked provider handlers first, so that none of them sits out its 20 seconds during
    // teardown. The route's server then goes before the handler it calls.
    fake.release();
    server.reset();
  }
  std::pair<int, nlohmann::json> get(const std::string& page) {
    std::string url = server->url("/api/v1/embed-video/get");
    // Escaping keeps the ?, & and = of the page address inside the single url parameter. An empty
    // page sends no parameter at all, which exercises the "required" rule.
    if (!page.empty()) url += "?url=" + ::tools::http::message::query_escape(page);
    auto r = client.get(Ctx(), url);
    EXPECT_TRUE(r);
    if (!r) return {0, nullptr};
    // With exceptions switched off, a body that is not JSON becomes a discarded value and the test
    // fails on its comparison instead of throwing.
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }

  // The declaration order matters: fake_server is built on fake.e, and the constructor body needs
  // its address. Destruction runs the other way round, so fake outlives its server.
  FakeProviders fake;
  ::tools::http::testing::TestServer fake_server{fake.e};
  std::unique_ptr<ev::Service> service;
  std::unique_ptr<internal::use_cases::embed_video_use_case::UseCase> uc;
  std::unique_ptr<Handler> handler;
  ::tools::http::Engine e;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

// Works on the matchers alone, without any server. The position in the list is the priority, and
// the provider numbers of the cases are those positions.
TEST(EmbedVideoPatterns, FirstRecogniserWins) {
  const auto matchers = ev::provider::NewMatchers({});
  // Thirty-two lowercase hex digits, the form the Rutube cases accept; the variants with capitals
  // or only 16 digits must not match.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string url;
    int provider;  // 0 Mail.Ru, 1 Rutube, 2 Vimeo, 3 YouTube, -1 none
  };
  const std::vector<Case> cases = {
      {"https://my.mail.ru/v/user/video/_myvideo/123.html", 0},
      {"see https://my.mail.ru/v/a b/video/c/1.html", -1},  // a blank in a captured part
      {"http://my.mail.ru/v/u/video/c/1.html", -1},         // https only
      {"https://rutube.ru/video/" + hex + "/", 1},
      {"text http://rutube.ru/video/" + hex, 1},
      {"https://rutube.ru/video/0123456789ABCDEF0123456789abcdef", -1},
      {"https://rutube.ru/video/0123456789abcdef", -1},
      {"https://vimeo.com/76979871", 2},
      {"see https://vimeo.com/76979871", -1},  // anchored at the start
      {"http://vimeo.com/76979871", -1},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", 3},
      {"x http://youtube.com/watch?v=a-b_c", 3},
      {"https://youtu.be/", 3},  // an empty identifier still matches
      {"https://youtube.com/embed/dQw4w9WgXcQ", -1},
      // Mail.Ru and YouTube both: Mail.Ru only.
      {"https://my.mail.ru/v/u/video/https://youtu.be/x/1.html", 0},
      {"https://example.com/video.mp4", -1},
  };
  for (const auto& c : cases) {
    // Stays -1 when no matcher accepts the address. Stopping at the first hit is what makes the
    // address that fits both Mail.Ru and YouTube count as 0.
    int found = -1;
    for (std::size_t i = 0; i < matchers.size(); ++i) {
      if (matchers[i]->MatchUrl(c.url)) {
        found = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(found, c.provider) << c.url;
  }
}

TEST_F(Fixture, AnswersOfTheProviders) {
  // The "&t=1" tail shows that the whole address survives both hops: it must come back unchanged
  // inside the html.
  const std::string page = "https://www.youtube.com/watch?v=abc&t=1";
  auto [status, body] = get(page);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"info":{"title":"T /oembed","thumbnail_url":"http://img/1.jpg",)"
                                        R"("html":"<iframe https://www.youtube.com/watch?v=abc&t=1>"}})"));
  // A 404 whose body has html succeeds.
  auto missing = get("https://vimeo.com/1?missing");
  EXPECT_EQ(missing.first, 200);
  EXPECT_EQ(missing.second["info"]["title"], "T /api/oembed.json");

  auto mail = get("https://my.mail.ru/v/some user/video/_my video/42.html");
  EXPECT_EQ(mail.first, 404);  // blanks are not part of the pattern's captures: no provider
  mail = get("https://my.mail.ru/v/user%/video/_myvideo/42.html");
  ASSERT_EQ(mail.first, 200) << mail.second.dump();
  // Exactly one entry also proves that the address with blanks above never reached the provider.
  EXPECT_EQ(fake.paths, std::vector<std::string>{"/user%/_myvideo/42.json"});  // sent as one escaped segment
  EXPECT_EQ(mail.second["info"],
            nlohmann::json({{"title", "Mail"},
                            {"thumbnail_url", "http://img/p.jpg"},
                            {"html",
                             "<iframe src=\"https://my.mail.ru/video/embed/abc\" width=\"100%\" height=\"100%\" "
                             "frameborder=\"0\" scrolling=\"no\" webkitallowfullscreen mozallowfullscreen "
                             "allowfullscreen></iframe>"}}));
}

TEST_F(Fixture, Failures) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string page;
    int status;
    std::string error;  // the answer's "error" ("" not compared)
  };
  // For Mail.Ru the user and video names choose the fake's branch: /v/redir/video/5/77.html is
  // looked up as /redir/5/77.json. The other providers are steered by words such as notjson or
  // silent.
  const std::vector<Case> cases = {
      {"", 400, ""},
      {"https://example.com/v", 404, ""},
      {"https://rutube.ru/video/" + hex + "?notjson", 400,
       "embed_video_provider rutubeEmbedLink GetInfo commonExtractInfo failed: cannot extract embed video info"},
      {"https://youtu.be/nohtml", 400,
       "embed_video_provider youTubeEmbedLink GetInfo commonExtractInfo failed: cannot extract embed video info"},
      {"https://my.mail.ru/v/noid/video/x/1.html", 400, "cannot extract embed video info"},
      {"https://my.mail.ru/v/redir/video/5/77.html", 200, ""},  // five redirects pass
      {"https://my.mail.ru/v/redir/video/6/77.html", 400, "cannot extract embed video info"},
      // A silent provider is cut at the bound.
      {"https://vimeo.com/5?silent", 400,
       "embed_video_provider vimeoEmbedLink GetInfo commonExtractInfo failed: cannot extract embed video info"},
      {"https://my.mail.ru/v/silent/video/x/1.html", 400, "cannot extract embed video info"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto [status, body] = get(c.page);
    EXPECT_EQ(status, c.status) << c.page << " " << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body.value("error", ""), c.error) << c.page << " " << body.dump();
    }
    if (c.status == 404) {
      EXPECT_EQ(body.value("code", ""), "not found");
    }
    // Rows without an expected error text are left out, because the request without a url also
    // answers 400 but with another code, checked after the loop.
    if (c.status == 400 && !c.error.empty()) {
      EXPECT_EQ(body.value("code", ""), "bad request");
      EXPECT_EQ(body.value("title", ""), "Bad request");
    }
    // Ten seconds lies between the 400 ms timeout and the fake's 20 second wait, so a silent case
    // passes only if the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.page;
  }
  EXPECT_EQ(get("").second.value("code", ""), "validation error");
}

}  // namespace
}  // namespace dashboard::api::http::client_api::embed_video
