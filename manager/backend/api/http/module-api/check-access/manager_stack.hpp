/*
 * Wires one set of services that the handlers under test, the login helper and the authentication
 * middleware all share, so a session or an eviction made by a test is seen by the server. The
 * constructor migrates and builds the services; the test makes its handlers from the public
 * members and passes them to serve(). call() works only after that, because the server and the
 * client belong to the fixture made there. The row helpers write plain SQL and do not touch the
 * snapshot cache, so a test that changes rows later evicts the old snapshots itself.
 */
#pragma once
// Test support: the manager's HTTP surface in-process over the project's servers: a migrated metadata
// database, the session and snapshot Redis databases, the real authentication backends and the route
// table, with handlers filled by the test. log_in() gives a user a live session token.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/router_test_support.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
// after the headers above: these declare manager::internal::tools
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::api::http::testing {

// The server is started with this value and the tests send it as Module-Token; the two must match
// or the module routes answer 401.
inline constexpr const char* kModuleSecret = "module-secret-for-tests";

class ManagerStack {
 public:
  ManagerStack() {
    conn = pg.connect();
    // Runs before the pool and the repositories are made, so that they meet a finished schema.
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn);
    // ASSERT macros cannot be used in a constructor, so a failed migration is reported and the
    // construction goes on.
    EXPECT_TRUE(migrated) << migrated.error().what();
    pool = pg.pool();
    extractor = ::db_connector::tx::NewDBExtractor(pool);
    injector = ::db_connector::tx::NewDBInjector(pool);
    users = internal::repository::users_repo::NewUsersRepo(extractor);
    role_model = internal::services::role_model_service::NewRoleModelService();
    cache = internal::cache::user_access_cache::NewRedisCache(redis_db.client());
    // Takes the role model and the cache, so both are made before it. It holds the same cache
    // object the tests evict from, which is why an eviction shows in the next call.
    access_control = internal::services::access_control_service::NewAccessControlService(
        role_model, cache, ::db_connector::tx::DB::from_pool(pool));
    // The one service issues the tokens in log_in() and verifies them in the handler, so both
    // sides use the same key.
    jwt = internal::tools::jwt_service::NewJWTService("a-signing-key-of-at-least-thirty-two-bytes");
    // Sessions lie in a Redis database apart from the snapshots, so evicting a snapshot logs
    // nobody out.
    sessions =
        internal::repository::token_repo::NewTokenRepository(redis_token_db.client(), ::tools::logging::new_logger());
    rest = ::tools::rest_service::NewRestService();
  }

  // Serves the route table with the given handlers behind the real authentication chain.
  void serve(ResourceHandlers handlers) {
    namespace ab = middleware::auth_backends;
    // The handlers are moved into the fixture. A second serve() would replace the fixture and with
    // it the running server.
    fixture = std::make_unique<Fixture>(
        kModuleSecret, false, std::move(handlers), [this](RouterDependencies& d, ResourceHandlers&) {
          // The session backend gets the stack's own jwt and sessions, so a token from log_in() is
          // known to the middleware as well as to the handler.
          d.AuthenticationMiddleware = std::make_shared<middleware::Authentication>(
              std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({jwt, sessions, users, access_control}),
                                          ab::NewUserTokenAuthBackend(), ab::NewUserSharedAuthBackend()});
          d.RestService = rest;
          d.AuthorizationMiddleware = std::make_shared<middleware::Handler>(rest, nullptr);
        });
  }

  // Appends RETURNING id, so sql must be a single INSERT without a closing semicolon. A failure is
  // reported and gives 0.
  std::uint64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return r ? static_cast<std::uint64_t>(*r->get<std::int64_t>("id")) : 0;
  }
  void exec(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto r = conn->exec(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
  }
  // Without a role the column is set to NULL, which is what the handlers see as a user without a
  // role. For "ann" the row gets the username ann, the last name L-ann and the search text ann.
  std::uint64_t user(const std::string& name, std::optional<std::uint64_t> role = std::nullopt,
                     bool super_user = false) {
    ::tools::db::Value r = role ? ::tools::db::Value(static_cast<std::int64_t>(*role)) : ::tools::db::Value(nullptr);
    return id_of(
        "INSERT INTO app_users (username, first_name, last_name, search, super_user, role_id, create_date, update_date)"
        " VALUES (?, 'F', ?, ?, ?, ?, now(), now())",
        {name, "L-" + name, name, super_user, r});
  }
  std::uint64_t group(const std::string& name, const std::vector<std::uint64_t>& members = {}) {
    // The table name is quoted because group is a reserved word in SQL.
    auto id = id_of("INSERT INTO \"group\" (name, search, create_date, update_date) VALUES (?, ?, now(), now())",
                    {name, name});
    for (auto m : members) {
      exec("INSERT INTO group_users (group_id, users_id) VALUES (?, ?)",
           {static_cast<std::int64_t>(id), static_cast<std::int64_t>(m)});
    }
    return id;
  }
  // A role with module rows: each (module, codes, disabled).
  struct ModuleRow {
    std::string module;
    std::vector<std::int64_t> codes;
    // Last and with a default, so {"manager", {4, 8}} is an enabled row and {"logkeeper", {2},
    // true} a disabled one.
    bool disabled = false;
  };
  // Writes one access row for each module and one right row for each code. {"notifications", {},
  // true} gives a disabled access row and no rights; the codes of a disabled module are stored all
  // the same.
  std::uint64_t role(const std::string& name, const std::vector<ModuleRow>& rows) {
    auto id = id_of("INSERT INTO role (name, create_date, update_date) VALUES (?, now(), now())", {name});
    for (const auto& r : rows) {
      exec("INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (?, ?, ?)",
           {static_cast<std::int64_t>(id), r.module, r.disabled});
      for (auto code : r.codes) {
        exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, ?, ?)",
             {static_cast<std::int64_t>(id), r.module, code});
      }
    }
    return id;
  }
  // A live session for the user: its token.
  std::string log_in(std::uint64_t user_id, const std::string& username) {
    // The token comes first because the session is stored for it. Both carry the same user_id,
    // which GetUserAccess compares before it answers.
    auto token = jwt->IssueJWT({user_id});
    EXPECT_TRUE(token) << token.error().what();
    auto st =
        sessions->ReplaceSession(::tools::testing::test_ctx(), user_id, username, *token, std::chrono::seconds(600));
    EXPECT_TRUE(st) << st.error().what();
    return *token;
  }

  ::tools::http_client::Response call(const std::string& method, const std::string& path, const std::string& token,
                                      const std::string& body = "", ::tools::http_client::Headers headers = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = fixture->server->url(path);
    r.headers = std::move(headers);
    // An empty token sends no Authorization header, which makes the call anonymous.
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    if (!body.empty()) r.headers.set("Content-Type", "application/json");
    r.body = body;
    auto res = fixture->client.Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << method << " " << path << ": " << res.error().what();
    // After a failed call the test goes on with a default response, so its own checks on status
    // and body still run.
    return res ? *res : ::tools::http_client::Response{};
  }

  ::tools::testing::PgDatabase pg;
  ::tools::testing::RedisDb redis_db, redis_token_db;
  // Declared after pg, so the connection closes before pg is destroyed.
  std::unique_ptr<::tools::db::postgres::PgConn> conn;
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<internal::repository::users_repo::Repository> users;
  std::shared_ptr<internal::services::role_model_service::Service> role_model;
  std::shared_ptr<internal::cache::user_access_cache::Interface> cache;
  std::shared_ptr<internal::services::access_control_service::Service> access_control;
  std::shared_ptr<internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<internal::repository::token_repo::Interface> sessions;
  std::shared_ptr<::tools::rest_service::Service> rest;
  // Empty until serve() runs. Declared last and so destroyed first, ahead of the services its
  // routes use.
  std::unique_ptr<Fixture> fixture;
};

}  // namespace manager::api::http::testing
