#pragma once
// The dashboard's router in process for the SVG and theme route tests, with its callers signed in to a real
// manager. One manager runs per test program (build/bin/manager run --migrate, started by the first fixture
// and stopped when the program's tests end) on a fresh metadata database, Redis database indexes and a
// module secret of its own. It holds the three callers, each logged in by password once: "full" (user 7,
// a role with the dashboard's right codes 1, 32, 64), "plain" (user 8, codes 1, 2, 16) and "super" (user 9,
// login "root", a super user). The routes' token check is the manager's check-access, reached through the
// toolkit's manager client, which finds the manager through a stand-in of the gateway's discovery; the
// same client is the fixture's `manager` for services that ask the manager themselves. Per test: a fresh
// migrated dashboard database whose users mirror holds the same three users, the audit step over that
// mirror, and the audit records captured.
//
//   RoutesFixture f;                      // callers "full", "plain", "super"; any other name is sent as the token
//   f.start({{"theme List", [&](Context& c) { h.List(c); }}});
//   auto [status, body] = f.call("GET", "/api/v1/theme", "plain");

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace dashboard::api::http::testing {

namespace module = ::tools::module;

inline constexpr std::uint64_t kFullUser = 7, kPlainUser = 8, kSuperUser = 9;
inline constexpr const char* kModuleSecret = "module-secret-of-the-dashboard-route-tests";

// The users the manager and the dashboard's users mirror hold alike.
struct SeededUser {
  const char* caller;  // the name the tests call with
  std::uint64_t id;
  const char* login;
  const char* first_name;
  std::optional<std::string> middle_name;
  const char* last_name;
  const char* email;
  std::vector<std::int64_t> rights;  // the dashboard's right codes of the user's role
  bool super_user = false;
};
inline const std::vector<SeededUser>& seeded_users() {
  static const std::vector<SeededUser> users = {
      {"full", kFullUser, "full", "Anna", "B", "Zorina", "a@x", {1, 32, 64}},
      {"plain", kPlainUser, "plain", "Boris", std::nullopt, "Abramov", "b@x", {1, 2, 16}},
      {"super", kSuperUser, "root", "Root", "R", "Root", "r@x", {}, true},
  };
  return users;
}
// A seeded user as the list answers show an owner (no middle name: an empty one).
inline nlohmann::json owner_answer(std::uint64_t id) {
  for (const auto& u : seeded_users())
    if (u.id == id)
      return {{"id", u.id},
              {"username", u.login},
              {"first_name", u.first_name},
              {"middle_name", u.middle_name.value_or("")},
              {"last_name", u.last_name},
              {"email", u.email}};
  return nullptr;
}

// The manager of this test program, with the seeded users logged in: started on first use, stopped by
// the environment below once the program's tests have run.
class SignedInManager {
 public:
  static SignedInManager& get() {
    auto& m = instance();
    if (!m) m = std::make_unique<SignedInManager>();
    return *m;
  }
  static void stop() { instance().reset(); }

  SignedInManager()
      : manager_("dash-routes", [](const std::filesystem::path&) {
          return std::map<std::string, std::string>{{"KESTROVANE_CORE_SHARED_SECRET_KEY", kModuleSecret}};
        }) {
    if (!manager_.ready()) {
      failure_ = "the manager did not come up:\n" + manager_.output();
      return;
    }
    failure_ = seed();
    gateway_.set("manager", "http://127.0.0.1:" + std::to_string(manager_.port()));
  }

  // Empty when the manager runs and every seeded user is signed in.
  const std::string& failure() const { return failure_; }
  // The session token of a seeded caller; any other name is its own text.
  std::string token(const std::string& caller) const {
    auto it = tokens_.find(caller);
    return it == tokens_.end() ? caller : it->second;
  }
  std::string discovery() const { return gateway_.address(); }

 private:
  static std::unique_ptr<SignedInManager>& instance() {
    static std::unique_ptr<SignedInManager> m;
    return m;
  }

  std::string seed() {
    constexpr const char* kPassword = "Route-tests-9";
    auto hash = ::manager::internal::helpers::HashPassword(kPassword);
    if (!hash) return hash.error().what();
    auto conn = manager_.db().connect();
    const auto ctx = ::tools::testing::test_ctx();
    for (const auto& u : seeded_users()) {
      ::tools::db::Value role;  // a super user has none
      if (!u.super_user) {
        const auto role_id = static_cast<std::int64_t>(100 + u.id);
        role = role_id;
        if (auto r =
                conn->exec(ctx, "INSERT INTO role (id, name, create_date, update_date) VALUES (?, ?, now(), now())",
                           {role_id, std::string(u.login) + " role"});
            !r)
          return r.error().what();
        for (auto code : u.rights)
          if (auto r = conn->exec(
                  ctx, "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'dashboard', ?)",
                  {role_id, code});
              !r)
            return r.error().what();
      }
      if (auto r = conn->exec(
              ctx,
              "INSERT INTO app_users (id, username, first_name, middle_name, last_name, email, search, "
              "password_hash, auth_method, role_id, super_user, create_date, update_date) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, 'api', ?, ?, now(), now())",
              {u.id, u.login, u.first_name, u.middle_name, u.last_name, u.email, u.login, *hash, role, u.super_user});
          !r)
        return r.error().what();
      auto token = manager_.access_token(u.login, kPassword);
      if (!token) return token.error().what();
      tokens_[u.caller] = *token;
    }
    return {};
  }

  ::manager::cmd::testing::SharedManager manager_;
  ::tools::remote::gateway_client::testing::FakeGateway gateway_;
  std::map<std::string, std::string> tokens_;
  std::string failure_;
};

struct StopSignedInManager : ::testing::Environment {
  void TearDown() override { SignedInManager::stop(); }
};
inline ::testing::Environment* const kStopSignedInManager =
    ::testing::AddGlobalTestEnvironment(new StopSignedInManager);

// Audit records: action and parameters of each.
struct AuditCapture : ::tools::logging::Hook {
  std::vector<::tools::logging::Level> levels() const override { return {::tools::logging::Level::Audit}; }
  ::tools::platform::Status fire(::tools::logging::Entry& e) override {
    std::lock_guard l(m);
    records.push_back(e.data);
    return {};
  }
  std::vector<::tools::logging::Fields> snapshot() {
    std::lock_guard l(m);
    return records;
  }
  std::mutex m;
  std::vector<::tools::logging::Fields> records;
};

struct RoutesFixture {
  RoutesFixture() {
    log = ::tools::logging::new_logger();
    if (const auto& failure = SignedInManager::get().failure(); !failure.empty()) ADD_FAILURE() << failure;
    for (const auto& u : seeded_users()) {
      auto st = db.pool->exec(db.uc,
                              "INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, "
                              "email) VALUES (?, ?, ?, ?, ?, ?)",
                              {u.id, u.login, u.first_name, u.middle_name, u.last_name, u.email});
      EXPECT_TRUE(st) << st.error().what();
    }
    users = internal::repository::users_repo::NewUsersRepo(db.ext);
    auto a = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {audit});
    audit_logger = std::make_unique<::tools::logging::user_logger::UserLogger>(std::move(*a));
    auto http = ::tools::remote::NewHTTPClientService();
    auto gateway = ::tools::remote::gateway_client::NewClient(
        http,
        {.Name = "dashboard", .DiscoveryAddress = SignedInManager::get().discovery(), .ModuleToken = kModuleSecret},
        log);
    manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        http, gateway, "dashboard", kModuleSecret, ::tools::remote::gateway_client::testing::FastOptions(log));
  }

  void start(Handlers handlers, std::filesystem::path tmp = {}) {
    auth = ::tools::middleware::NewAuthMiddleware(std::make_shared<module::ManagerClientAccess>(manager), "",
                                                  {.cache = &cache, .logger = log});
    RouterDependencies d;
    d.auth = auth;
    d.user_logger = std::make_shared<middleware::UserLogger>(
        [u = users](const ::tools::user_context::UserContext& uc, std::uint64_t id) { return u->GetUsername(uc, id); },
        [this] { return *audit_logger; }, log);
    d.rest = rest;
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = std::make_shared<NoLines>();
    d.tmp_storage = tmp.empty() ? dir.path() : tmp;
    d.health_check = [](::tools::http::Context& c) { c.json(200, {{"success", 1}}); };
    d.metrics = [](::tools::http::Context& c) { c.json(200, {{"cpu", 0}}); };
    router = NewRouter(std::move(d), std::move(handlers));
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());
  }

  struct Answer {
    int status = 0;
    nlohmann::json json;  // null when the body is not JSON
    std::string body;
    ::tools::http::Headers headers;
  };

  // As the caller (empty: no token).
  Answer send(const std::string& method, const std::string& path, const std::string& caller, std::string body = "",
              ::tools::http::Headers headers = {}) {
    if (!caller.empty()) headers.set("Authorization", "Bearer " + SignedInManager::get().token(caller));
    auto r = client.Do(::tools::platform::Ctx(), {method, server->url(path), std::move(headers), std::move(body)});
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false, true), r->body, r->headers};
  }
  Answer call(const std::string& method, const std::string& path, const std::string& caller,
              const nlohmann::json& body = nullptr) {
    if (body.is_null()) return send(method, path, caller);
    return send(method, path, caller, body.dump(), {{"Content-Type", "application/json"}});
  }
  // A multipart form with one file part.
  Answer upload(const std::string& path, const std::string& caller, const std::string& field,
                const std::string& filename, const std::string& bytes) {
    const std::string boundary = "kvboundary7d1";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                       filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                       "--\r\n";
    return send("POST", path, caller, body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  // The records audited so far: "<login> <action> <name>=<value>..." ("full ThemeCreate id=1 name=a").
  std::vector<std::string> audited() {
    std::vector<std::string> out;
    for (auto& r : audit->snapshot()) {
      std::string line =
          (r.contains("userLogin") ? r["userLogin"].get<std::string>() : "-") + " " + r["name"].get<std::string>();
      if (r["params"].is_array())
        for (const auto& p : r["params"])
          line += " " + p["Name"].get<std::string>() + "=" + p["Value"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  struct NoLines : ::tools::logging::LineLogger {
    void InfoStr(const ::tools::platform::Ctx&, const std::string&) override {}
    void ErrorStr(const ::tools::platform::Ctx&, const std::string&) override {}
  };

  internal::repository::db::testing::RepoDb db;
  ::tools::testing::TempDir dir;
  ::tools::platform::TimerService timers;
  module::DefaultCacheBackend cache{timers};
  std::shared_ptr<::tools::logging::Logger> log;
  std::shared_ptr<AuditCapture> audit = std::make_shared<AuditCapture>();
  std::unique_ptr<::tools::logging::user_logger::UserLogger> audit_logger;
  std::shared_ptr<internal::repository::users_repo::UsersRepo> users;
  // As the dashboard answers: any error without a service error is 500 with httpCode 0 and no title.
  std::shared_ptr<::tools::rest_service::Service> rest = ::tools::rest_service::NewRestService(
      {.relay_remote_errors = true, .unhandled_http_code = 0, .unhandled_title = ""});
  std::shared_ptr<::tools::platform::Executor> background =
      std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "after-answer"});
  // The manager client of the routes' token check; a test may put its own in front of it before start().
  std::shared_ptr<::tools::remote::manager_client::ManagerHTTPClient> manager;
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::unique_ptr<Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

}  // namespace dashboard::api::http::testing
