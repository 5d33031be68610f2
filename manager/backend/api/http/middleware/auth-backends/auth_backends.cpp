#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

#include <cstdio>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::middleware::auth_backends {

namespace {

// A slot whose store does not exist yet: it recognises nobody.
class NeverBackend final : public Backend {
 public:
  explicit NeverBackend(std::string type) : type_(std::move(type)) {}
  AuthResult Authenticate(::tools::http::Context&) override { return {}; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
};

class UserAuthBackend final : public Backend {
 public:
  explicit UserAuthBackend(UserAuthDeps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.jwt);
    ::tools::di::NotNil(d_.sessions);
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.access);
  }

  AuthResult Authenticate(::tools::http::Context& c) override {
    if (c.get_bool(kUserAuthenticatedKey)) return from_request(c);
    auto token = d_.jwt->JWTExtractUserToken(c);
    if (!token || !d_.sessions->IsSessionExists(*token)) return {};
    auto id = d_.jwt->JWTExtractUserId(*token);
    if (!id) return {};
    auto user = d_.users->GetById(c.ctx(), *id);
    if (!user) return {};
    auto access = d_.access->GetUserAccessInfo("manager", *id);
    if (!access.ok()) {
      if (access.error) {
        std::fprintf(stderr, "auth_backends UserAuthBackend Authenticate GetUserAccessInfo failed: %s\n",
                     access.error->what().c_str());
      }
      return {};
    }
    c.set(kUserAuthenticatedKey, true);
    return {std::move(*user), access.info, true};
  }
  std::string Type() const override { return kTypeUser; }

 private:
  static AuthResult from_request(::tools::http::Context& c) {
    AuthResult r;
    const auto* user = c.get_as<models::Users>("user");
    const auto* access = c.get_as<std::shared_ptr<UserAccessInfo>>("userAccessInfo");
    if (!user || !access) return r;
    r.user = *user;
    r.access = *access;
    r.ok = true;
    return r;
  }
  UserAuthDeps d_;
};

}  // namespace

BackendPtr NewUserAuthBackend(UserAuthDeps deps) { return std::make_shared<UserAuthBackend>(std::move(deps)); }

BackendPtr NewUserAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserTokenAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserSharedAuthBackend() { return std::make_shared<NeverBackend>(kTypeUserShared); }

std::optional<std::int64_t> GetRemainTime(const models::Shared& s, std::chrono::system_clock::time_point now) {
  if (!s.SharedUntil) return std::nullopt;
  const auto until = s.SharedUntil->seconds_point();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  return left > 0 ? left : 0;
}

bool CheckAuth(const ::tools::http::Context&, const models::Shared& s) { return s.Type.Value != "password"; }

}  // namespace manager::api::http::middleware::auth_backends
