#pragma once
// The operations of the built-in OpenID provider that touch users: the log-in on the provider's own page
// and the code exchange that signs the ID token (HS256 under the client's secret, as OpenID Connect
// prescribes for symmetric signatures).

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "common/backend/tools/platform/ctx.hpp"
#include "manager/backend/internal/cache/openid-cache/openid_cache.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::use_cases::openid_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct RequestLogin {
  std::string Username, Password, State;
};
struct RequestGetToken {
  std::string Code, GrantType;
  std::string Issuer;  // the external address's host when configured, else the request's Host
};

struct Settings {
  std::string client_id;      // openid_client_id
  std::string client_secret;  // openid_client_secret: signs the ID tokens
};

struct TokenResult {
  std::string token;
  cache::openid_cache::State state;
  models::Users user;
};

class UseCase {
 public:
  UseCase(std::shared_ptr<cache::openid_cache::Interface> cache,
          std::shared_ptr<repository::users_repo::Repository> users, Settings s);
  // Checks the user's password and moves the flow from step 1 to 2.
  Status Login(const Ctx& ctx, const RequestLogin& r) const;
  // Takes the code (read and deleted in one step) and signs the ID token.
  Result<TokenResult> GetToken(const Ctx& ctx, const RequestGetToken& r) const;

 private:
  std::shared_ptr<cache::openid_cache::Interface> cache_;
  std::shared_ptr<repository::users_repo::Repository> users_;
  Settings s_;
  std::string dummy_hash_;
};

// A version-4 UUID in its 36-character form.
std::string NewCode();

}  // namespace manager::internal::use_cases::openid_use_case
