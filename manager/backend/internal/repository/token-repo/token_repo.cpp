/*
 * Keeps login sessions in Redis under two kinds of keys: one maps a user name to its current
 * token, the other maps a token to a record of the user's id and name. Both are written with the
 * same lifetime and expire by themselves. Where a change depends on the token currently stored, a
 * Lua script reads and writes both keys in one atomic step. Look-ups go from name to token or from
 * token to record.
 */
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"

#include <chrono>
#include <charconv>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::token_repo {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

namespace {

// KEYS[1] the user name's key, KEYS[2] the new session's record; ARGV[1] token, ARGV[2] lifetime in seconds,
// ARGV[3] the record. The earlier session of the name ends.
constexpr const char* kReplace = R"lua(
local old = redis.call('GET', KEYS[1])
if old then redis.call('DEL', 'session:' .. old) end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[3], 'EX', ARGV[2])
return 1
)lua";

// KEYS[1] the session's record, KEYS[2] the user name's key; ARGV[1] token.
constexpr const char* kDelete = R"lua(
redis.call('DEL', KEYS[1])
if redis.call('GET', KEYS[2]) == ARGV[1] then redis.call('DEL', KEYS[2]) end
return 1
)lua";

// KEYS[1] the user name's key; ARGV[1] the token kept (may be empty).
constexpr const char* kEndUser = R"lua(
local t = redis.call('GET', KEYS[1])
if not t or t == ARGV[1] then return 0 end
redis.call('DEL', 'session:' .. t)
redis.call('DEL', KEYS[1])
return 1
)lua";

// Two things can go wrong: the command may not get through, or the server may answer with an error
// reply. Both become a failed Status; other replies count as success, whatever their value.
Status reply_ok(const Result<Reply>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->is_error()) return fail(r->str);
  return {};
}

// The scripts above write the prefix 'session:' out when they delete an old record, so
// kSessionPrefix has to be the same text or those records would not be found.
std::string session_key(const std::string& token) { return kSessionPrefix + token; }
std::string user_key(const std::string& username) { return kUserPrefix + username; }
// User 42 named ivan is stored as "42:ivan", the form parse_record takes apart.
std::string record(std::uint64_t user_id, const std::string& username) {
  return std::to_string(user_id) + ":" + username;
}

// Splits at the first colon, so a name may itself contain colons: "42:a:b" gives id 42 and name
// "a:b". A value without a colon or with nothing before it gives no session.
std::optional<Session> parse_record(const std::string& v) {
  const auto colon = v.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Session s;
  auto [p, ec] = std::from_chars(v.data(), v.data() + colon, s.user_id);
  // The number must fill the whole part before the colon, so "4x:ivan" is rejected, as is an id
  // too large for its type.
  if (ec != std::errc() || p != v.data() + colon) return std::nullopt;
  s.username = v.substr(colon + 1);
  return s;
}

class Repository final : public Interface {
 public:
  Repository(std::shared_ptr<::tools::redis::Client> c, std::shared_ptr<::tools::logging::Logger> log)
      : rc_(::tools::di::NotNil(std::move(c))), log_(::tools::di::NotNil(std::move(log))) {}

  Status SetAuthorizedUser(const Ctx& ctx, std::uint64_t user_id, const std::string& username, const std::string& token,
                           std::chrono::seconds lifetime) override {
    const std::string ttl = std::to_string(lifetime.count());
    // NX keeps a token already stored for the name, and that is not treated as an error. If t1 is
    // stored and t2 arrives, the name still points to t1, while t2 gets its own record below.
    if (auto s = reply_ok(rc_->command(ctx, {"SET", user_key(username), token, "EX", ttl, "NX"})); !s) {
      return fail_wrap(s.error(), "token_repo Repository SetAuthorizedUser Result failed");
    }
    if (auto s = reply_ok(rc_->command(ctx, {"SET", session_key(token), record(user_id, username), "EX", ttl})); !s) {
      return fail_wrap(s.error(), "token_repo Repository SetAuthorizedUser Result failed");
    }
    return {};
  }

  // The name's key is removed only while it still points to this token, so ending an older session
  // leaves a newer one reachable by name. Keys already gone are no error.
  Status DeleteAuthorizedUser(const Ctx& ctx, const std::string& token, const std::string& username) override {
    auto r = rc_->command(ctx, {"EVAL", kDelete, "2", session_key(token), user_key(username), token});
    if (auto s = reply_ok(r); !s)
      return fail_wrap(s.error(), "token_repo Repository DeleteAuthorizedUser Result failed");
    return {};
  }

  Result<std::string> GetUserToken(const Ctx& ctx, const std::string& username) override {
    auto v = rc_->get(ctx, user_key(username));
    if (!v) return fail_wrap(v.error(), "token_repo Repository GetUserToken Result failed");
    // A missing key is turned into an error here, unlike in GetSession, where it is an empty
    // answer.
    if (!*v) return fail_wrap(fail("redis: nil").error(), "token_repo Repository GetUserToken Result failed");
    return **v;
  }

  Result<std::string> GetUserByToken(const Ctx& ctx, const std::string& token) override {
    auto s = GetSession(ctx, token);
    if (!s) return fail_wrap(s.error(), "token_repo Repository GetUserByToken Result failed");
    if (!*s) return fail_wrap(fail("redis: nil").error(), "token_repo Repository GetUserByToken Result failed");
    return (*s)->username;
  }

  Result<std::optional<Session>> GetSession(const Ctx& ctx, const std::string& token) override {
    auto v = rc_->get(ctx, session_key(token));
    if (!v) return fail_wrap(v.error(), "token_repo Repository GetSession Result failed");
    if (!*v) return std::optional<Session>{};
    auto s = parse_record(**v);
    // A value that cannot be parsed is an error, so callers can tell a damaged record from an
    // absent or expired one.
    if (!s) return fail("token_repo Repository GetSession: the stored value is not a session record");
    return s;
  }

  // The token must exist and belong to this user id. A failed look-up is logged and answered with
  // false, so while Redis cannot be reached sessions count as absent.
  bool IsSessionExists(const Ctx& ctx, const std::string& token, std::uint64_t user_id) override {
    auto s = GetSession(ctx, token);
    if (!s) {
      log_->errorf("token_repo Repository IsSessionExists Exists failed: {}", s.error().what());
      return false;
    }
    return *s && (*s)->user_id == user_id;
  }

  bool IsUserAuthorized(const Ctx& ctx, const std::string& username) override {
    auto e = rc_->exists(ctx, user_key(username));
    if (!e) {
      log_->errorf("token_repo Repository IsUserAuthorized Exists failed: {}", e.error().what());
      return false;
    }
    return *e;
  }

  Status ReplaceSession(const Ctx& ctx, std::uint64_t user_id, const std::string& username, const std::string& token,
                        std::chrono::seconds lifetime) override {
    // The "2" tells Redis how many of the following arguments are keys. The script deletes the old
    // record before it writes the new one, so passing the token already in use renews that session
    // instead of losing it.
    auto r = rc_->command(ctx, {"EVAL", kReplace, "2", user_key(username), session_key(token), token,
                                std::to_string(lifetime.count()), record(user_id, username)});
    if (auto s = reply_ok(r); !s) return fail_wrap(s.error(), "token_repo Repository ReplaceSession Result failed");
    return {};
  }

  // Ends the session the name's key points to, unless its token is keep_token. Having nothing to
  // end is also a success.
  Status EndUserSessions(const Ctx& ctx, const std::string& username, const std::string& keep_token) override {
    auto r = rc_->command(ctx, {"EVAL", kEndUser, "1", user_key(username), keep_token});
    if (auto s = reply_ok(r); !s) return fail_wrap(s.error(), "token_repo Repository EndUserSessions Result failed");
    return {};
  }

 private:
  std::shared_ptr<::tools::redis::Client> rc_;
  std::shared_ptr<::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<Interface> NewTokenRepository(std::shared_ptr<::tools::redis::Client> token_db,
                                              std::shared_ptr<::tools::logging::Logger> log) {
  return std::make_shared<Repository>(std::move(token_db), std::move(log));
}

}  // namespace manager::internal::repository::token_repo
