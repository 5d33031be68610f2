#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace manager::api::http::middleware::auth_backends {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo_db = ::manager::internal::repository::db;
const std::string kKey = "0123456789abcdef0123456789abcdef-test";

TEST(UserAuthBackend, LiveSignedSessionsOnlyAuthenticate) {
  ::tools::testing::PgDatabase pg;
  ::tools::testing::RedisDb general, tokens;
  auto conn = pg.connect();
  auto deps = mm::data::field_encryption_deps(manager::config::Config{});
  auto runner = mm::new_runner(*conn, manager::config::kBuildVersion, deps);
  ASSERT_TRUE(runner && (*runner)->migrate());
  auto id_of = [&](const std::string& sql) {
    return static_cast<std::uint64_t>(*conn->query_row(sql + " RETURNING id")->get<std::int64_t>("id"));
  };
  const auto role = id_of("INSERT INTO role (name) VALUES ('r')");
  ASSERT_TRUE(conn->exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 64)",
                         {static_cast<std::int64_t>(role)}));
  const auto ann = id_of("INSERT INTO app_users (username, role_id) VALUES ('ann', " + std::to_string(role) + ")");
  const auto bob = id_of("INSERT INTO app_users (username) VALUES ('bob')");
  const auto gone = id_of("INSERT INTO app_users (username, is_deleted) VALUES ('gone', true)");

  UserAuthDeps d;
  d.jwt = ::manager::internal::tools::jwt_service::NewJWTService(kKey);
  d.sessions = ::manager::internal::repository::token_repo::NewTokenRepository(tokens.client());
  d.users = ::manager::internal::repository::users_repo::NewUsersRepo(repo_db::NewDBExtractor(pg.pool()));
  d.access = ::manager::internal::services::access_control_service::NewAccessControlService(
      ::manager::internal::services::role_model_service::NewRoleModelService(),
      ::manager::internal::cache::user_access_cache::NewRedisCache(general.client()), repo_db::DB::from_pool(pg.pool()));
  auto backend = NewUserAuthBackend(d);

  auto session = [&](std::uint64_t id, const std::string& name) {
    auto t = *d.jwt->JWTCreateUserToken(id);
    EXPECT_TRUE(d.sessions->ReplaceSession(name, t, std::chrono::seconds(60)));
    return t;
  };
  const std::string ann_token = session(ann, "ann");
  const std::string bob_token = session(bob, "bob");
  const std::string gone_token = session(gone, "gone");
  const std::string no_session = *d.jwt->JWTCreateUserToken(ann);
  const std::string share_token = *d.jwt->JWTCreateSharedToken({"h"});
  ASSERT_TRUE(d.sessions->ReplaceSession("share", share_token, std::chrono::seconds(60)));
  std::string forged = ann_token;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(d.sessions->ReplaceSession("forged", forged, std::chrono::seconds(60)));
  const std::string other_key =
      *::manager::internal::tools::jwt_service::NewJWTService("another-key-another-key-another-key")->JWTCreateUserToken(ann);
  ASSERT_TRUE(d.sessions->ReplaceSession("other", other_key, std::chrono::seconds(60)));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::optional<std::uint64_t> user;
    std::string access;
  } cases[] = {
      {"bearer", {{"Authorization", "Bearer " + ann_token}}, "", ann,
       R"({"has_access_codes":[64],"user_id":)" + std::to_string(ann) + R"(,"groups_id":[],"is_super_user":false})"},
      {"query", {}, "token=" + ann_token, ann, ""},
      {"cookie", {{"Cookie", "a=b; token=" + ann_token}}, "", ann, ""},
      {"role-less user", {{"Authorization", "Bearer " + bob_token}}, "", bob,
       R"({"has_access_codes":null,"user_id":)" + std::to_string(bob) + R"(,"groups_id":[],"is_super_user":false})"},
      {"signed, no session", {{"Authorization", "Bearer " + no_session}}, "", std::nullopt, ""},
      {"changed signature byte", {{"Authorization", "Bearer " + forged}}, "", std::nullopt, ""},
      {"other key", {{"Authorization", "Bearer " + other_key}}, "", std::nullopt, ""},
      {"share token in a session place", {{"Authorization", "Bearer " + share_token}}, "", std::nullopt, ""},
      {"deleted user", {{"Authorization", "Bearer " + gone_token}}, "", std::nullopt, ""},
      {"no token", {}, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ::tools::http::Request req;
    ::tools::http::Response res;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    req.raw_query = c.query;
    ::tools::http::Context ctx(req, res, ::tools::platform::Ctx());
    auto r = backend->Authenticate(ctx);
    EXPECT_EQ(r.ok, c.user.has_value()) << c.name;
    if (!c.user) continue;
    EXPECT_EQ(r.user.Base.Id, *c.user) << c.name;
    ASSERT_TRUE(r.access) << c.name;
    EXPECT_EQ(r.access->user_id, c.user) << c.name;
    if (!c.access.empty()) {
      EXPECT_EQ(r.access->marshal_json(), c.access) << c.name;
    }
    EXPECT_TRUE(ctx.get_bool(kUserAuthenticatedKey)) << c.name;
  }
  // A log-out (session deleted) ends the token.
  ASSERT_TRUE(d.sessions->DeleteAuthorizedUser(ann_token, "ann"));
  ::tools::http::Request req;
  ::tools::http::Response res;
  req.headers.add("Authorization", "Bearer " + ann_token);
  ::tools::http::Context ctx(req, res, ::tools::platform::Ctx());
  EXPECT_FALSE(backend->Authenticate(ctx).ok);
}

}  // namespace
}  // namespace manager::api::http::middleware::auth_backends
