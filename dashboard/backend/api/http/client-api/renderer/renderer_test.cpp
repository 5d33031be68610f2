// The payload routes on the project's HTTP engine over the real in-memory store.
#include "dashboard/backend/api/http/client-api/renderer/renderer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace dashboard::api::http::client_api::renderer {
namespace {

using namespace std::chrono_literals;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// Members are destroyed in reverse order: the server goes before the engine it was built from, the
// engine before the handler its routes call, and the timers last, after the repository that was
// given them. Keep that order when adding members.
struct Fixture : ::testing::Test {
  // Each test calls this first, because park and fetch dereference the server it creates. The
  // lifetime and bounds are arguments so that a test can make the store expire or fill up quickly.
  void build(std::chrono::nanoseconds lifetime, internal::repository::RendererBounds bounds = {}) {
    repo = internal::repository::NewRendererRepository(timers, lifetime, bounds);
    handler = std::make_unique<Handler>(repo, ::tools::rest_service::NewRestService());
    e.GET("/api/v1/renderer/payload/:key", [this](Context& c) { handler->GetPayload(c); });
    e.POST("/api/v1/renderer/export-image/test", [this](Context& c) { handler->CreateUuid(c); });
    server = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  std::pair<int, nlohmann::json> park(const std::string& body) {
    auto a = client.send(Ctx(), "POST", server->url("/api/v1/renderer/export-image/test"), body, "application/json");
    EXPECT_TRUE(a);
    // EXPECT_TRUE does not leave the function, so a failed request returns status 0 here and the
    // caller's own status check fails instead of a bad dereference.
    if (!a) return {0, nullptr};
    // Parsed without exceptions: a body that is not JSON becomes a discarded value.
    return {a->status, nlohmann::json::parse(a->body, nullptr, false)};
  }
  std::pair<int, std::string> fetch(const std::string& key) const {
    auto a = client.get(Ctx(), server->url("/api/v1/renderer/payload/" + key));
    EXPECT_TRUE(a);
    if (!a) return {0, ""};
    return {a->status, a->body};
  }

  ::tools::platform::TimerService timers;
  std::shared_ptr<internal::repository::RendererRepo> repo;
  std::unique_ptr<Handler> handler;
  ::tools::http::Engine e;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

// Title and message are empty because GetPayload passes an empty string to NotFound.
const nlohmann::json kNotFound = {{"code", "not found"}, {"httpCode", 404}, {"title", ""}, {"message", ""}};

TEST_F(Fixture, ParkedPayloadIsServedOnceCompactly) {
  build(300s);
  auto [status, answer] = park(R"({"payload": { "rows" : [1, 2, {"a": "x y"}] }})");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(answer["id"], 0);
  const std::string key = answer["uuid"];
  EXPECT_EQ(key.size(), 36u);
  // The groups are 8-4-4-4-12 characters, so the third starts at 8+1+4+1 = 14, where the version
  // digit stands.
  EXPECT_EQ(key[14], '4');  // a version 4 identifier

  // Blanks between tokens are gone, while the one inside "x y" stays.
  EXPECT_EQ(fetch(key), (std::pair<int, std::string>{200, R"({"rows":[1,2,{"a":"x y"}]})"}));
  auto [again, body] = fetch(key);
  EXPECT_EQ(again, 404);
  EXPECT_EQ(nlohmann::json::parse(body, nullptr, false), kNotFound);
  EXPECT_EQ(fetch("never-saved").first, 404);

  // Without a payload member: an empty value, served as null.
  auto [s2, empty] = park("{}");
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(fetch(empty["uuid"]), (std::pair<int, std::string>{200, "null"}));
}

TEST_F(Fixture, UnreadablePayloadIs400) {
  build(300s);
  // A body of the wrong shape, one that is no JSON and one cut short must all give the same status
  // and message.
  for (const char* body : {"[1]", "not json", R"({"payload": )"}) {
    auto [status, answer] = park(body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer["message"], "received unexpected data types") << body;
  }
}

TEST_F(Fixture, PayloadGoneAtItsLifetime) {
  build(200ms);
  auto [status, answer] = park(R"({"payload": 1})");
  ASSERT_EQ(status, 200);
  const std::string key = answer["uuid"];
  EXPECT_TRUE(::tools::testing::eventually([&] { return fetch(key).first == 404; }));
}

TEST_F(Fixture, ConcurrentGetsServeOneCaller) {
  build(300s);
  auto [status, answer] = park(R"({"payload": {"big": "value"}})");
  ASSERT_EQ(status, 200);
  const std::string key = answer["uuid"];
  // Atomic because sixteen threads add to them. Any other status or a failed request is counted in
  // neither, so the sums 1 and 15 also show that each caller got one of the two expected answers.
  std::atomic<int> ok{0}, missing{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      ::tools::http_client::Client own;
      auto a = own.get(Ctx(), server->url("/api/v1/renderer/payload/" + key));
      if (a && a->status == 200) ++ok;
      if (a && a->status == 404) ++missing;
    });
  }
  // The threads use the key and counters of this frame by reference, so they must end before the
  // counters are read and the frame is left.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(missing.load(), 15);
}

TEST_F(Fixture, FullStoreAnswers503AndKeepsWhatItHolds) {
  build(300s, {.max_entries = 2, .max_bytes = 64});
  auto [s1, first] = park(R"({"payload": "a"})");
  ASSERT_EQ(s1, 200);
  ASSERT_EQ(park(R"({"payload": "b"})").first, 200);
  // The first two values are stored as three bytes each, quotes included. At 6 of 64 bytes, it is
  // the entry bound of 2 that refuses the third.
  auto [s3, refused] = park(R"({"payload": "c"})");
  EXPECT_EQ(s3, 503);
  EXPECT_EQ(refused["httpCode"], 503);
  // Too many bytes for the byte bound, after one entry is taken.
  EXPECT_EQ(fetch(first["uuid"]).second, R"("a")");
  // The stored text would be 102 bytes, the quotes included, against a bound of 64, with one entry
  // slot still free.
  EXPECT_EQ(park(R"({"payload": ")" + std::string(100, 'x') + R"("})").first, 503);
  // Succeeds only if the refused save took up neither a slot nor bytes.
  EXPECT_EQ(park(R"({"payload": "d"})").first, 200);
}

}  // namespace
}  // namespace dashboard::api::http::client_api::renderer
