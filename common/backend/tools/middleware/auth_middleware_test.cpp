/*
 * Drives the authentication and authorization handlers over HTTP, with a scripted manager behind
 * them. Fixture wires that manager, a timer-backed cache, a capturing log hook and the routes
 * together; the tests send requests through call() and check statuses, JSON bodies, manager call
 * counts and captured log lines. Server threads and the test thread share the token map and the
 * captured lines, so both sit behind mutexes, and the call counters are atomic. The caching tests
 * run against short real times to live, so they sleep or poll.
 */
#include "common/backend/tools/middleware/auth_middleware.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/backend/tools/http/recovery.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace tools::middleware {
namespace {

using namespace std::chrono_literals;
using module::ShareResponse;

// Keeps the messages of every entry.
struct LogCapture : logging::Hook {
  std::mutex m;
  std::vector<std::pair<logging::Level, std::string>> lines;
  std::vector<logging::Level> levels() const override { return {logging::Level::Error, logging::Level::Debug}; }
  platform::Status fire(logging::Entry& e) override {
    // Entries arrive on the threads that serve requests while the test thread searches the list,
    // so has() and mentions() take the same lock.
    std::lock_guard l(m);
    lines.emplace_back(e.level, e.message);
    return {};
  }
  // Needs the exact level and the whole message; a message that merely contains the text does not
  // count.
  bool has(logging::Level level, const std::string& text) {
    std::lock_guard l(m);
    for (auto& [lv, msg] : lines)
      if (lv == level && msg == text) return true;
    return false;
  }
  // Searches for a fragment at either captured level, which suits proving that a text was not
  // logged. It sees messages only, not other data an entry may carry.
  bool mentions(const std::string& part) {
    std::lock_guard l(m);
    for (auto& [lv, msg] : lines)
      if (msg.find(part) != std::string::npos) return true;
    return false;
  }
};

UserAccessInfo user(std::uint64_t id) {
  UserAccessInfo u;
  u.user_id = id;
  return u;
}

// The manager's module API as the middleware sees it.
struct FakeManager : module::ManagerAccess {
  std::mutex m;  // the server's threads read the tokens while a test changes them
  // "good" resolves to user 7. "no-user" is accepted by the manager but comes with a default
  // snapshot, so the middleware has to refuse it by itself.
  std::map<std::string, UserAccessInfo> tokens{{"good", user(7)}, {"no-user", UserAccessInfo{}}};
  void revoke(const std::string& token) {
    std::lock_guard l(m);
    tokens.erase(token);
  }
  // Both are raised on entry, before the outcome is chosen and outside the lock, so failed
  // look-ups count too. An unchanged count after a request shows that the cache answered it.
  std::atomic<int> share_calls{0}, user_calls{0};
  platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const platform::Ctx&,
                                                                  const std::string& token) override {
    ++user_calls;
    // Plays an unreachable manager, as opposed to the refusal an unknown token gets below.
    if (token == "down") return platform::fail("Post \"manager\": connection refused");
    std::lock_guard l(m);
    auto it = tokens.find(token);
    if (it == tokens.end()) return platform::fail("GetUserAccess: status 400");
    // The snapshot is copied while the lock is held, so a later revoke() affects the next look-up
    // and not an answer already given.
    return module::ModuleHasAccessResponse{0, it->second};
  }
  platform::Result<std::optional<ShareResponse>> GetSharedUserAccess(const platform::Ctx&,
                                                                     const std::string& hash) override {
    ++share_calls;
    // The hash picks the outcome: "expired" is a plain error, "teapot" an error with its own
    // status and body, "empty" a success without a record, and other hashes give a link whose
    // snapshot is user 9.
    if (hash == "expired") return platform::fail("share link expired");
    if (hash == "teapot") {
      return platform::fail(
          platform::Error("teapot", std::make_shared<ResponseError>(418, nlohmann::json{{"why", "tea"}})));
    }
    if (hash == "empty") return std::optional<ShareResponse>();
    ShareResponse r;
    r.hash = hash;
    r.user_access_info = user(9);
    return std::optional<ShareResponse>(r);
  }
};

// Member order matters, because destruction runs in reverse: the server goes before the engine and
// the cache its requests use, and the cache goes before the timers, on which its destructor
// cancels the pending expiries.
struct Fixture {
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  platform::TimerService timers;
  module::DefaultCacheBackend cache{timers};
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<AuthMiddleware> auth;
  http::Engine engine;
  std::unique_ptr<http::testing::TestServer> server;
  http_client::Client client = http::testing::no_redirect_client();

  // A zero user_ttl, the default here, leaves accepted user tokens uncached. Share links get 150
  // ms in each fixture.
  explicit Fixture(std::string secret = "s3cret-module", std::chrono::milliseconds user_ttl = {}) {
    logger = logging::new_logger();
    // Debug has to be enabled for the Services test, which looks for a debug line; the written
    // output itself is discarded and only the hook keeps it.
    logger->set_level(logging::Level::Debug);
    logger->set_output(std::make_shared<logging::DiscardWriter>());
    logger->add_hook(logs);
    auth = NewAuthMiddleware(manager, std::move(secret),
                             {.cache = &cache, .share_ttl = 150ms, .logger = logger, .user_ttl = user_ttl});
    // Echoes what the earlier steps left in the context, so a test can check it from outside: the
    // user id (0 when unset), the authorized flag and, when it is stored as a string, the service
    // name.
    auto who = [](http::Context& c) {
      nlohmann::json j{{"user", MustGetUserAccessInfo(c).user_id.value_or(0)},
                       {"authorized", c.get_bool("authorized")}};
      if (auto* s = c.get_as<std::string>("sharedInfo")) j["service"] = *s;
      c.json(200, j);
    };
    // Comes first so that it surrounds the later handlers; the 500 expected from /no-auth depends
    // on it.
    engine.use(http::recovery());
    engine.GET("/user", {auth->Authentication(), auth->Authorization(), who});
    // Differs from /user only in AuthorizeShared(), and the POST route below only in the method,
    // so a different answer can be traced to that one option or to the method.
    engine.GET("/shared", {auth->Authentication(), auth->Authorization({AuthorizeShared()}), who});
    engine.POST("/shared", {auth->Authentication(), auth->Authorization({AuthorizeShared()}), who});
    // Only the service handler is enabled here. The last step dereferences "sharedInfo" unchecked,
    // so it relies on the steps before it to let nobody through without a service name stored.
    engine.GET("/service",
               {auth->Authentication({"service"}), auth->Authorization({AuthorizeShared()}), [](http::Context& c) {
                  c.json(200, {{"service", *c.get_as<std::string>("sharedInfo")}});
                }});
    // No authentication step runs before this handler, so the snapshot it demands was never
    // stored.
    engine.GET("/no-auth", [](http::Context& c) { (void)MustGetUserAccessInfo(c); });
    server = std::make_unique<http::testing::TestServer>(engine);
  }
  // A transport failure fails the test and returns status 0 with a null body. Parsing runs with
  // exceptions off, so a body that is not JSON gives a discarded value that matches no expected
  // object.
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path, http::Headers h = {}) {
    auto r = client.Do(platform::Ctx(), {method, server->url(path), std::move(h), ""});
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    if (!r) return {0, nullptr};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }
};

// The body of the refusals compared in full below. An unknown token and an unreachable manager
// give the same one, so the reason shows only in the log.
const nlohmann::json kUnauthorized = {{"code", 0}, {"message", "Unauthorized"}};

TEST(AuthMiddleware, UserTokens) {
  Fixture f;
  struct Case {
    http::Headers headers;
    int status;
  } cases[] = {
      {{{"Authorization", "Bearer good"}}, 200},
      {{{"Authorization", "good"}}, 200},
      {{{"Cookie", "a=1; token=good"}}, 200},
      {{{"Authorization", "a b good"}, {"Cookie", "token=good"}}, 200},  // bad header: the cookie is used
      {{{"Authorization", "Bearer  good"}}, 401},                        // two blanks: three parts
      {{{"Authorization", "Bearer nope"}}, 401},
      {{{"Authorization", "down"}}, 401},
      {{{"Authorization", "no-user"}}, 401},
      {{}, 401},
      {{{"Authorization", "good"}, {"Authorization-Backend", "nosuch"}}, 401},
      {{{"Authorization", "good"}, {"Authorization-Backend", "user"}}, 200},
  };
  for (auto& c : cases) {
    auto [status, body] = f.call("GET", "/user", c.headers);
    ASSERT_EQ(status, c.status) << c.headers.items()[0].second;
    if (status == 200) EXPECT_EQ(body, (nlohmann::json{{"user", 7}, {"authorized", true}}));
    else EXPECT_EQ(body, kUnauthorized);
  }
  // A malformed header is reported without its text: it is a credential.
  EXPECT_TRUE(f.logs->has(logging::Level::Error, "Not valid token format"));
  EXPECT_FALSE(f.logs->mentions("a b good"));
  // Refused look-ups such as "nope" and "down" reach the client as a bare 401, so this line is
  // what tells an operator that the manager call failed.
  EXPECT_TRUE(f.logs->has(logging::Level::Error, "middleware userAuthHandler Authenticate GetUserAccess failed"));
}

TEST(AuthMiddleware, AcceptedTokensAreKeptForTheirTimeToLive) {
  // Without a time to live every request asks the manager.
  {
    Fixture f;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.call("GET", "/user", {{"Authorization", "good"}}).first, 200);
    EXPECT_EQ(f.manager->user_calls.load(), 3);
  }
  Fixture f("s3cret-module", 150ms);
  for (int i = 0; i < 3; ++i) {
    auto [status, body] = f.call("GET", "/user", {{"Authorization", "Bearer good"}});
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body, (nlohmann::json{{"user", 7}, {"authorized", true}}));
  }
  // Three requests, one manager call: the first fills the cache, and the other two get the same
  // body from it.
  EXPECT_EQ(f.manager->user_calls.load(), 1);
  // The cache holds the token's digest, never the token.
  EXPECT_EQ(f.cache.GetCache("good").value(), std::nullopt);
  // Refusals are asked again each time, so a token the manager starts to accept works at once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.call("GET", "/user", {{"Authorization", "later"}}).first, 401);
  // One call for "good" plus two for "later" makes three; a cached refusal would have left the
  // count at two.
  EXPECT_EQ(f.manager->user_calls.load(), 3);
  // Revoked at the manager: refused once the time to live has passed.
  f.manager->revoke("good");
  // Polls because the cached snapshot may still be accepted for up to 150 ms after the revocation;
  // once it lapses, the manager is asked and refuses.
  EXPECT_TRUE(::tools::testing::eventually([&] {
    return f.call("GET", "/user", {{"Authorization", "good"}}).first == 401;
  }));
}

TEST(AuthMiddleware, ShareLinks) {
  Fixture f;
  auto [status, body] = f.call("GET", "/shared", {{"Shared-Hash", "h1"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["user"], 9);
  // Cached: no manager call within the time to live, one after it.
  EXPECT_EQ(f.call("GET", "/shared", {{"Shared-Hash", "h1"}}).first, 200);
  // The second request left the count at one, so the record came from the cache.
  EXPECT_EQ(f.manager->share_calls.load(), 1);
  // 250 ms is well past the 150 ms share time to live, so the next request has to ask the manager
  // again and the count becomes two.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(f.call("GET", "/shared", {{"Shared-Hash", "h1"}}).first, 200);
  EXPECT_EQ(f.manager->share_calls.load(), 2);

  // A share link alone does not change things, nor make its visitor a user: the creator's snapshot it
  // carries does not pass the user routes.
  EXPECT_EQ(f.call("POST", "/shared", {{"Shared-Hash", "h1"}}), std::make_pair(401, kUnauthorized));
  EXPECT_EQ(f.call("GET", "/user", {{"Shared-Hash", "h1"}}), std::make_pair(401, kUnauthorized));
  EXPECT_EQ(f.call("GET", "/user", {{"Shared-Hash", "h1"}, {"Authorization-Backend", "userShared"}}),
            std::make_pair(401, kUnauthorized));
  // A failed look-up answers 400 with its text, or the error's own answer, where nothing else accepts.
  EXPECT_EQ(f.call("GET", "/user", {{"Shared-Hash", "expired"}}),
            std::make_pair(400, nlohmann::json{{"code", "bad request"}, {"message", "share link expired"}}));
  // The status and body carried by the ResponseError replace the general 400 answer.
  EXPECT_EQ(f.call("GET", "/user", {{"Shared-Hash", "teapot"}}), std::make_pair(418, nlohmann::json{{"why", "tea"}}));
  // A valid token outweighs the failed share look-up, so the stored error must not end the request
  // early.
  EXPECT_EQ(f.call("GET", "/user", {{"Shared-Hash", "expired"}, {"Authorization", "good"}}).first, 200);
  // A look-up that succeeds without a record is an ordinary refusal, not a 400.
  EXPECT_EQ(f.call("GET", "/shared", {{"Shared-Hash", "empty"}}), std::make_pair(401, kUnauthorized));
}

TEST(AuthMiddleware, Services) {
  Fixture f;
  http::Headers named{{"ContextKeyServiceName-Name", "dashboard"}, {"Module-Token", "s3cret-module"}};
  EXPECT_EQ(f.call("GET", "/service", named), std::make_pair(200, nlohmann::json{{"service", "dashboard"}}));
  // Near misses of the secret: one character short, one too many, a different case, and empty.
  // Only the exact whole text may pass.
  for (auto token : {"s3cret-modul", "s3cret-module!", "S3cret-module", ""}) {
    EXPECT_EQ(f.call("GET", "/service", {{"ContextKeyServiceName-Name", "dashboard"}, {"Module-Token", token}}).first,
              401)
        << token;
  }
  // The right secret without a service name is still refused, since there would be no name to
  // store for the handlers.
  EXPECT_EQ(f.call("GET", "/service", {{"Module-Token", "s3cret-module"}}).first, 401);
  EXPECT_TRUE(f.logs->has(logging::Level::Debug, "module ServiceAuthHandler Authenticate empty service name header"));

  // Without a configured secret no service is accepted, an empty token included.
  Fixture open("");
  EXPECT_EQ(open.call("GET", "/service", {{"ContextKeyServiceName-Name", "dashboard"}, {"Module-Token", ""}}).first,
            401);
}

TEST(AuthMiddleware, WiringFaults) {
  Fixture f;
  // An unknown handler type is a programming mistake, so it is thrown while the route is being
  // built and not on the first request.
  try {
    (void)f.auth->Authentication({"user", "bogus"});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Not correct handler type; current Handler type: bogus");
  }
  // A handler reading the snapshot on an unauthenticated route is answered by the recovery step.
  EXPECT_EQ(f.call("GET", "/no-auth").first, 500);
}

TEST(AuthMiddlewareDeathTest, MissingDependencyStopsTheProcess) {
  // This style runs the test binary again for each death statement instead of only forking, which
  // matters when other threads may exist in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::TimerService timers;
  module::DefaultCacheBackend cache{timers};
  auto manager = std::make_shared<FakeManager>();
  auto logger = logging::new_logger();
  // Each statement leaves out one dependency, in turn the manager, the cache and the logger. The
  // text is matched against what the dying child process writes to stderr.
  EXPECT_DEATH((void)NewAuthMiddleware(nullptr, "x", {.cache = &cache, .logger = logger}), "is nil!");
  EXPECT_DEATH((void)NewAuthMiddleware(manager, "x", {.logger = logger}), "is nil!");
  EXPECT_DEATH((void)NewAuthMiddleware(manager, "x", {.cache = &cache}), "is nil!");
}

}  // namespace
}  // namespace tools::middleware
