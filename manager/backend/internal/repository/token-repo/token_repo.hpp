#pragma once
// The session store: the Redis database of log-in sessions (redis_token_db). Each kind of key has a name
// space of its own, so no user name can be read as a token nor a token as a user name:
//
//   "session:<token>"   the session record, "<user id>:<user name>"
//   "user:<user name>"  the token of the name's live session
//
// both with the session's lifetime. A session is alive only while its record exists and names the user
// the token was signed for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::repository::token_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kSessionPrefix = "session:";
inline constexpr const char* kUserPrefix = "user:";

struct Session {
  std::uint64_t user_id = 0;
  std::string username;
};

// Every call runs under the caller's context: its deadline or cancellation ends the Redis call with the
// context's error.
class Interface {
 public:
  virtual ~Interface() = default;
  // Stores a session; the user name's key is written only when the name holds none.
  virtual Status SetAuthorizedUser(const Ctx& ctx, std::uint64_t user_id, const std::string& username,
                                   const std::string& token, std::chrono::seconds lifetime) = 0;
  // Ends the token's session; the user name's key goes with it while it still names that token.
  virtual Status DeleteAuthorizedUser(const Ctx& ctx, const std::string& token, const std::string& username) = 0;
  virtual Result<std::string> GetUserToken(const Ctx& ctx, const std::string& username) = 0;
  // The user name of the token's session.
  virtual Result<std::string> GetUserByToken(const Ctx& ctx, const std::string& token) = 0;
  // The token's session record; nullopt when it has none.
  virtual Result<std::optional<Session>> GetSession(const Ctx& ctx, const std::string& token) = 0;
  // True when the token has a session and that session belongs to the user the token names.
  virtual bool IsSessionExists(const Ctx& ctx, const std::string& token, std::uint64_t user_id) = 0;
  virtual bool IsUserAuthorized(const Ctx& ctx, const std::string& username) = 0;
  // Ends the user name's earlier session (if any) and stores the new one, in one atomic step, so two
  // log-ins at once leave exactly one live session.
  virtual Status ReplaceSession(const Ctx& ctx, std::uint64_t user_id, const std::string& username,
                                const std::string& token, std::chrono::seconds lifetime) = 0;
  // Ends the user name's session, if any, except the one of keep_token (empty: none is kept).
  virtual Status EndUserSessions(const Ctx& ctx, const std::string& username, const std::string& keep_token = {}) = 0;
};

// log: the application log, where a failed look-up is written (the answer is then "no session").
std::shared_ptr<Interface> NewTokenRepository(std::shared_ptr<::tools::redis::Client> token_db,
                                              std::shared_ptr<::tools::logging::Logger> log);

}  // namespace manager::internal::repository::token_repo
