#pragma once
// The dashboard's router in process for the SVG and theme route tests: a fresh migrated metadata database,
// a token check answering three callers, the audit step over the users mirror, and the audit records
// captured.
//
//   RoutesFixture f;                                 // callers: "full" (rights 32|64), "plain" (1), "super"
//   f.start({{"theme List", [&](Context& c) { h.List(c); }}});
//   auto [status, body] = f.call("GET", "/api/v1/theme", "plain");

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"

namespace dashboard::api::http::testing {

namespace module = ::tools::module;

inline constexpr std::uint64_t kFullUser = 7, kPlainUser = 8, kSuperUser = 9;

struct TokenCheck : module::ManagerAccess {
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const ::tools::platform::Ctx&,
                                                                           const std::string& token) override {
    module::UserAccessInfo u;
    if (token == "full") {
      u.user_id = kFullUser;
      u.has_access_codes = std::vector<std::int64_t>{1, 32, 64};
    } else if (token == "plain") {
      u.user_id = kPlainUser;
      u.has_access_codes = std::vector<std::int64_t>{1, 2, 16};
    } else if (token == "super") {
      u.user_id = kSuperUser;
      u.is_super_user = true;
    } else {
      return ::tools::platform::fail("GetUserAccess: status 401");
    }
    return module::ModuleHasAccessResponse{0, u};
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(const ::tools::platform::Ctx&,
                                                                                      const std::string&) override {
    return ::tools::platform::fail("no share links here");
  }
};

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
    db.exec(
        "INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, email) VALUES "
        "(7, 'full', 'Anna', 'B', 'Zorina', 'a@x'), (8, 'plain', 'Boris', NULL, 'Abramov', 'b@x'), "
        "(9, 'root', 'Root', 'R', 'Root', 'r@x')");
    users = internal::repository::users_repo::NewUsersRepo(db.ext);
    auto a = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {audit});
    audit_logger = std::make_unique<::tools::logging::user_logger::UserLogger>(std::move(*a));
  }

  void start(Handlers handlers, std::filesystem::path tmp = {}) {
    auth = ::tools::middleware::NewAuthMiddleware(std::make_shared<TokenCheck>(), "", {.cache = &cache, .logger = log});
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

  Answer send(const std::string& method, const std::string& path, const std::string& token, std::string body = "",
              ::tools::http::Headers headers = {}) {
    if (!token.empty()) headers.set("Authorization", token);
    auto r = client.Do(::tools::platform::Ctx(), {method, server->url(path), std::move(headers), std::move(body)});
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false, true), r->body, r->headers};
  }
  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const nlohmann::json& body = nullptr) {
    if (body.is_null()) return send(method, path, token);
    return send(method, path, token, body.dump(), {{"Content-Type", "application/json"}});
  }
  // A multipart form with one file part.
  Answer upload(const std::string& path, const std::string& token, const std::string& field,
                const std::string& filename, const std::string& bytes) {
    const std::string boundary = "kvboundary7d1";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                       filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                       "--\r\n";
    return send("POST", path, token, body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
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
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::unique_ptr<Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  ::tools::http_client::Client client;
};

}  // namespace dashboard::api::http::testing
