/*
 * Puts a real router behind a loopback server so that tests can send HTTP requests and check
 * answers, access rules and log lines. Fixture fills the router's dependencies, lets the test
 * change them through a callback and starts the server; send() then makes one request. With
 * test_backends set, the Test-User and Test-Share headers decide who the caller is; otherwise the
 * regular backends do. The router gets the same CaptureLog that the test reads.
 */
#pragma once
// Test support for the router's tests: authentication backends driven by test headers, a captured
// system log, and a router served on a loopback port.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/backend/tools/http/test_server.hpp"
#include "manager/backend/api/http/route_overrides.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::testing {

namespace mw = middleware;
namespace ab = middleware::auth_backends;
using ::tools::http::testing::TestServer;
using ::tools::http_client::Client;

// A user backend driven by test headers: "Test-User: <id>|super|<codes comma separated>".
// An empty id means the snapshot carries no user id.
class HeaderUserBackend : public ab::Backend {
 public:
  // A missing field stays empty: 7||4,2048 gives user 7, no super user, codes 4 and 2048, while
  // |super| gives a super user without an id. An id or code that does not start with a number
  // makes std::stoull or std::stoll throw.
  ab::AuthResult Authenticate(Context& c) override {
    std::string v(c.header("Test-User"));
    if (v.empty()) return {};
    ab::AuthResult r;
    std::stringstream ss(v);
    std::string id, super, codes;
    std::getline(ss, id, '|');
    std::getline(ss, super, '|');
    std::getline(ss, codes, '|');
    r.access = std::make_shared<ab::UserAccessInfo>();
    if (!id.empty()) {
      r.access->user_id = std::stoull(id);
      r.user.Base.Id = std::stoull(id);
    }
    r.user.Username = "u" + id;
    r.access->is_super_user = super == "super";
    // Without a third field has_access_codes stays unset, which is not the same as an empty list.
    if (!codes.empty()) {
      r.access->has_access_codes.emplace();
      std::stringstream cs(codes);
      for (std::string one; std::getline(cs, one, ',');) r.access->has_access_codes->push_back(std::stoll(one));
    }
    c.set(ab::kUserAuthenticatedKey, true);
    r.ok = true;
    return r;
  }
  std::string Type() const override { return ab::kTypeUser; }
};

// A share backend driven by "Test-Share: unlimited|expired|password"; the creator is a super user.
class HeaderShareBackend : public ab::Backend {
 public:
  // The value expired becomes type timeLimit with an end one hour ago; other values become the
  // type name unchanged. The snapshot is that of the creator, user 9, not of the visitor.
  ab::AuthResult Authenticate(Context& c) override {
    std::string v(c.header("Test-Share"));
    if (v.empty()) return {};
    internal::models::Shared s;
    s.Hash = "h";
    if (v == "expired") {
      s.Type.Value = "timeLimit";
      s.SharedUntil = std::chrono::system_clock::now() - std::chrono::hours(1);
    } else {
      s.Type.Value = v;
    }
    ab::AuthResult r;
    r.access = std::make_shared<ab::UserAccessInfo>();
    r.access->user_id = 9;
    r.access->is_super_user = true;
    r.user.Base.Id = 9;
    c.set(internal::helpers::kSharedInfoKey, s);
    c.set(ab::kSharedAuthenticatedKey, true);
    r.ok = true;
    return r;
  }
  std::string Type() const override { return ab::kTypeUserShared; }
};

class CaptureLog : public ::tools::logging::LineLogger {
 public:
  void InfoStr(const ::tools::platform::Ctx&, const std::string& t) override { add(t); }
  void ErrorStr(const ::tools::platform::Ctx&, const std::string& t) override { add(t); }
  // Returns a copy made under the lock, so a test can read it while requests still add lines.
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  void add(const std::string& t) {
    std::lock_guard l(m_);
    lines_.push_back(t);
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

struct Fixture {
  explicit Fixture(std::string secret, bool test_backends, ResourceHandlers handlers = {},
                   std::function<void(RouterDependencies&, ResourceHandlers&)> more = nullptr,
                   ::tools::http::ServerSettings settings = {}) {
    RouterDependencies d;
    std::vector<ab::BackendPtr> backends;
    if (test_backends) {
      backends = {std::make_shared<HeaderUserBackend>(), std::make_shared<HeaderShareBackend>()};
    } else {
      backends = {ab::NewUserAuthBackend(), ab::NewUserTokenAuthBackend(), ab::NewUserSharedAuthBackend()};
    }
    d.AuthenticationMiddleware = std::make_shared<mw::Authentication>(backends);
    d.RestService = ::tools::rest_service::NewRestService();
    d.Tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    // The test share link opens datasets 1 and 12.
    d.AuthorizationMiddleware = std::make_shared<mw::Handler>(
        d.RestService, nullptr, nullptr,
        [](const ::tools::platform::Ctx&, std::uint64_t) -> ::tools::platform::Result<std::vector<std::uint64_t>> {
          return std::vector<std::uint64_t>{1, 12};
        });
    d.LoadModuleMiddleware = std::make_shared<mw::LoadModule>(secret);
    d.SystemLog = log;
    // Runs after the defaults are set and before NewRouter takes them, so a test can replace a
    // dependency or add handlers here.
    if (more) more(d, handlers);
    router = NewRouter(std::move(d), handlers.routes());
    server = std::make_unique<TestServer>(router->engine(), settings);
  }
  ::tools::http_client::Response send(const std::string& method, const std::string& path,
                                      ::tools::http_client::Headers headers = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = server->url(path);
    r.headers = std::move(headers);
    auto res = client.Do(::tools::platform::Ctx(), r);
    // A failed request marks the test as failed without stopping it; the caller then gets a
    // default Response.
    EXPECT_TRUE(res) << method << " " << path << ": " << res.error().what();
    return res ? *res : ::tools::http_client::Response{};
  }
  // Declaration order matters: log exists before the constructor body hands it out, and
  // destruction runs backwards, so the server goes before the router whose engine it serves.
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::unique_ptr<Router> router;
  std::unique_ptr<TestServer> server;
  Client client = ::tools::http::testing::no_redirect_client();
};

}  // namespace manager::api::http::testing
