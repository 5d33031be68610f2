#pragma once
// The session store: the Redis database of log-in sessions (redis_token_db), two keys per session
// without prefix: user name -> token and token -> user name, both with the session's lifetime.

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::repository::token_repo {

using ::tools::platform::Result;
using ::tools::platform::Status;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status SetAuthorizedUser(const std::string& username, const std::string& token,
                                   std::chrono::seconds lifetime) = 0;
  virtual Status DeleteAuthorizedUser(const std::string& token, const std::string& username) = 0;
  virtual Result<std::string> GetUserToken(const std::string& username) = 0;
  virtual Result<std::string> GetUserByToken(const std::string& token) = 0;
  virtual bool IsSessionExists(const std::string& token) = 0;
  virtual bool IsUserAuthorized(const std::string& username) = 0;
  // Ends the user name's earlier session (if any) and stores the new one, in one atomic step, so two
  // log-ins at once leave exactly one live session.
  virtual Status ReplaceSession(const std::string& username, const std::string& token,
                                std::chrono::seconds lifetime) = 0;
};

std::shared_ptr<Interface> NewTokenRepository(std::shared_ptr<::tools::redis::Client> token_db);

}  // namespace manager::internal::repository::token_repo
