/*
 * Recognises the caller by log-in session, API token or share link. The three working backends
 * follow one pattern: a flag already on the request makes from_request answer from stored values;
 * otherwise the credential is checked, the user and snapshot are loaded, and the flag is set only
 * after all of that succeeded. A failed step gives a result with ok false. The user and snapshot
 * are returned but not stored here, so the calling code must put them on the request before a
 * repeated call can find them.
 */
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

#include <openssl/sha.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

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

// Serves a repeated call without touching the stores. Both values must be present, so a flag alone
// is not enough and gives ok false. The user is copied, the snapshot shared.
AuthResult from_request(::tools::http::Context& c) {
  AuthResult r;
  const auto* user = c.get_as<models::Users>(::manager::internal::helpers::kUserKey);
  const auto* access = c.get_as<std::shared_ptr<UserAccessInfo>>(::manager::internal::helpers::kUserAccessInfoKey);
  if (!user || !access) return r;
  r.user = *user;
  r.access = *access;
  r.ok = true;
  return r;
}

class UserAuthBackend final : public Backend {
 public:
  // Dependencies are checked when the backend is built, not on the first request that needs them.
  explicit UserAuthBackend(UserAuthDeps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.jwt);
    ::tools::di::NotNil(d_.sessions);
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.access);
  }

  AuthResult Authenticate(::tools::http::Context& c) override {
    if (c.get_bool(kUserAuthenticatedKey)) return from_request(c);
    auto token = d_.jwt->JWTExtractUserToken(c);
    if (!token) return {};
    auto id = d_.jwt->JWTExtractUserId(*token);
    // A valid signature is not enough: the session must still exist for this token and this user,
    // or a token would go on working after its session is gone.
    if (!id || !d_.sessions->IsSessionExists(c.ctx(), *token, *id)) return {};
    auto user = d_.users->GetById(c.ctx(), *id);
    if (!user) return {};
    auto access = d_.access->GetUserAccessInfo(c.ctx(), "manager", *id);
    if (!access.ok()) {
      // A snapshot can be absent without an error. Only an error is printed, but both cases end as
      // not recognised.
      if (access.error) {
        std::fprintf(stderr, "auth_backends UserAuthBackend Authenticate GetUserAccessInfo failed: %s\n",
                     access.error->what().c_str());
      }
      return {};
    }
    c.set(kUserAuthenticatedKey, true);
    // Only the session backend leaves this token; a caller recognised by API token gets no such
    // entry from here.
    c.set(::manager::internal::helpers::kSessionTokenKey, std::string(*token));
    return {std::move(*user), access.info, true};
  }
  std::string Type() const override { return kTypeUser; }

 private:
  UserAuthDeps d_;
};

class UserTokenAuthBackend final : public Backend {
 public:
  explicit UserTokenAuthBackend(UserTokenAuthDeps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.db);
    ::tools::di::NotNil(d_.access);
  }

  AuthResult Authenticate(::tools::http::Context& c) override {
    if (c.get_bool(kUserAuthenticatedKey)) return from_request(c);
    const std::string_view header = c.header("Authorization");
    if (header.empty()) return {};
    const auto sp = header.find(' ');
    // Exactly one space is allowed: "Token abc" splits at 5, while "Token" alone, "Token abc def"
    // and a doubled space are refused.
    if (sp == std::string_view::npos || header.find(' ', sp + 1) != std::string_view::npos) return {};
    if (header.substr(0, sp) != "Token") return {};
    const std::string_view token = header.substr(sp + 1);
    // "Token " passes the space test with nothing after it, so it is stopped before the digest and
    // the query.
    if (token.empty()) return {};
    // The query compares digests, as the plain token is not what the store holds. The ordering
    // makes the choice definite should several rows match.
    auto rs = d_.db->ExtractDB(c.ctx()).query(
        c.ctx(), "SELECT * FROM view_alive_user WHERE token = ? ORDER BY id LIMIT 1", {ApiTokenDigest(token)});
    if (!rs || rs->empty()) return {};
    auto user = ::db_connector::scan_row<models::Users>(rs->rows[0]);
    if (!user) return {};
    auto access = d_.access->GetUserAccessInfo(c.ctx(), "manager", user->Base.Id);
    if (!access.ok()) return {};
    c.set(kUserAuthenticatedKey, true);
    return {std::move(*user), access.info, true};
  }
  std::string Type() const override { return kTypeUser; }

 private:
  UserTokenAuthDeps d_;
};

class UserSharedAuthBackend final : public Backend {
 public:
  explicit UserSharedAuthBackend(UserSharedAuthDeps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.shared);
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.access);
  }

  AuthResult Authenticate(::tools::http::Context& c) override {
    // Has a flag of its own, so a user recognised by one of the other backends does not skip the
    // link check.
    if (c.get_bool(kSharedAuthenticatedKey)) return from_request(c);
    auto hash = extractSharedHash(c);
    if (!hash) return {};
    auto link = d_.shared->GetByHash(c.ctx(), *hash);
    // Covers a failed query, an unknown hash and a link without an owner, whose id is dereferenced
    // next.
    if (!link || !link->found || !link->shared.OwnerId) return {};
    auto owner = d_.users->GetById(c.ctx(), *link->shared.OwnerId);
    if (!owner) return {};
    // The link acts with what its owner granted, and never with more than the owner holds today.
    auto current = d_.access->GetUserAccessInfo(c.ctx(), link->shared.ModuleName, owner->Base.Id);
    if (!current.ok()) return {};
    // A link stored without a snapshot is narrowed from an empty one, not replaced by the owner's
    // current access.
    auto access = std::make_shared<UserAccessInfo>(::manager::internal::services::shared_auth_service::NarrowSnapshot(
        link->shared.UserAccessInfo.value_or(UserAccessInfo{}), *current.info));
    // The link is moved away only now, since its module name and snapshot are read above.
    c.set(::manager::internal::helpers::kSharedInfoKey, std::move(link->shared));
    c.set(kSharedAuthenticatedKey, true);
    return {std::move(*owner), std::move(access), true};
  }
  std::string Type() const override { return kTypeUserShared; }

 private:
  UserSharedAuthDeps d_;
};

}  // namespace

BackendPtr NewUserAuthBackend(UserAuthDeps deps) { return std::make_shared<UserAuthBackend>(std::move(deps)); }

// Reports the same type as the working backend, so the slot keeps its name while it recognises
// nobody.
BackendPtr NewUserAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserTokenAuthBackend(UserTokenAuthDeps deps) {
  return std::make_shared<UserTokenAuthBackend>(std::move(deps));
}
BackendPtr NewUserTokenAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserSharedAuthBackend(UserSharedAuthDeps deps) {
  return std::make_shared<UserSharedAuthBackend>(std::move(deps));
}
BackendPtr NewUserSharedAuthBackend() { return std::make_shared<NeverBackend>(kTypeUserShared); }

std::optional<std::string> extractSharedHash(const ::tools::http::Context& c) {
  // An empty header counts as absent and falls through to the cookie.
  if (auto h = c.header("Shared-Hash"); !h.empty()) return std::string(h);
  bool found = false;
  auto v = ::manager::internal::tools::jwt_service::RequestCookie(c, "shared-hash", &found);
  if (!found) return std::nullopt;
  // A cookie value "a%2Fb" becomes "a/b"; if decoding fails, the raw text is used as the hash.
  return ::tools::http::message::percent_decode(v, false).value_or(v);
}

}  // namespace manager::api::http::middleware::auth_backends
