#pragma once
// Password log-in, log-out and password reset by a short code.
//
// Reset codes: 32 hexadecimal digits from the cryptographic random source, kept an hour; a user has one live code (a
// new request replaces it), a code works once, a password change ends the user's codes. Wrong codes are counted per
// client address and reset requests per user; beyond the limits the answer is 429.

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/session.hpp"

namespace manager::internal::use_cases::auth_use_cases {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct ResultLogin {
  std::string Token;
  std::chrono::seconds TokenLifetime{0};
  ::manager::internal::models::Users User;
};

struct ResultChangePassword {
  std::string Token;
  ::manager::internal::models::Users User;
};

struct Settings {
  std::chrono::seconds session_lifetime{1800};            // session_expire_seconds
  std::chrono::seconds remember_lifetime{7 * 24 * 3600};  // session_remember_expire_seconds
};

struct Deps {
  SessionStores stores;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users;
  std::shared_ptr<::db_connector::tx::Extractor> db;
  std::shared_ptr<::manager::internal::cache::reset_token_cache::Interface> reset;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // client: the caller's address (through the trusted proxies), for the failure limits.
  virtual Result<ResultChangePassword> ChangePassword(const Ctx& ctx, const std::string& client,
                                                      const std::string& code, const std::string& password) = 0;
  // Unknown name and wrong password give the same 401 "Wrong credentials" after the same bcrypt work.
  virtual Result<ResultLogin> LoginPassword(const Ctx& ctx, const std::string& username, const std::string& password,
                                            bool remember) = 0;
  // Ends the session named by the token once the token verifies and its session belongs to the user it
  // names; false (and nothing changed) otherwise, or when the store fails.
  virtual bool Logout(const Ctx& ctx, const std::string& token) = 0;
  // Makes a code for the alive user whose e-mail or user name is the text (sent nowhere by the manager).
  virtual Status ResendPassword(const Ctx& ctx, const std::string& client, const std::string& username) = 0;
};

std::shared_ptr<Interface> NewUseCase(Deps deps, Settings settings);

}  // namespace manager::internal::use_cases::auth_use_cases
