#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"

#include <charconv>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::reset_token_cache {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

namespace {

// KEYS[1] code key, KEYS[2] the user's pointer key; ARGV[1] user id, ARGV[2] lifetime, ARGV[3] code.
constexpr const char* kSet = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local old = redis.call('GET', KEYS[2])
if old then redis.call('DEL', 'reset-password-' .. old) end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[3], 'EX', ARGV[2])
return 1
)lua";

// KEYS[1] code key; ARGV[1] code. Returns the user id and deletes the code.
constexpr const char* kTake = R"lua(
local id = redis.call('GET', KEYS[1])
if not id then return false end
redis.call('DEL', KEYS[1])
local ukey = 'reset-password-user-' .. id
if redis.call('GET', ukey) == ARGV[1] then redis.call('DEL', ukey) end
return id
)lua";

// KEYS[1] the user's pointer key.
constexpr const char* kDeleteUser = R"lua(
local code = redis.call('GET', KEYS[1])
if code then redis.call('DEL', 'reset-password-' .. code) end
redis.call('DEL', KEYS[1])
return 1
)lua";

// KEYS[1] counter; ARGV[1] window in seconds.
constexpr const char* kNote = R"lua(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
return n
)lua";

Result<Reply> checked(Result<Reply> r) {
  if (!r) return r;
  if (r->is_error()) return fail(r->str);
  return r;
}

std::string user_key(std::uint64_t id) { return std::string(kPrefix) + "user-" + std::to_string(id); }

class Cache final : public Interface {
 public:
  Cache(std::shared_ptr<::tools::redis::Client> c, Limits l) : rc_(::tools::di::NotNil(std::move(c))), l_(l) {}

  Status Set(const std::string& code, std::uint64_t user_id) override {
    if (code.empty()) return fail("empty token");
    auto r = checked(rc_->command({"EVAL", kSet, "2", kPrefix + code, user_key(user_id), std::to_string(user_id),
                                   std::to_string(l_.code_lifetime.count()), code}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache Set Set failed");
    if (r->integer == 0) return fail(kCodeInUse);
    return {};
  }

  Result<std::uint64_t> Take(const std::string& code) override {
    auto r = checked(rc_->command({"EVAL", kTake, "1", kPrefix + code, code}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache Get Get failed");
    if (r->is_nil()) return fail_wrap(fail("redis: nil").error(), "reset_token_cache Cache Get Get failed");
    std::uint64_t id = 0;
    const auto& s = r->str;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      return fail_wrap(fail("strconv.ParseUint: parsing \"" + s + "\": invalid syntax").error(),
                       "reset_token_cache Cache Get ParseUint failed");
    }
    return id;
  }

  Status DeleteUserCodes(std::uint64_t user_id) override {
    auto r = checked(rc_->command({"EVAL", kDeleteUser, "1", user_key(user_id)}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache DeleteUserCodes Del failed");
    return {};
  }

  Result<bool> Allowed(const std::string& scope) override {
    auto v = rc_->get(counter(scope));
    if (!v) return fail_wrap(v.error(), "reset_token_cache Cache Allowed Get failed");
    if (!*v) return true;
    std::int64_t n = 0;
    std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
    return n < limit(scope);
  }

  Status Note(const std::string& scope) override {
    auto r = checked(rc_->command({"EVAL", kNote, "1", counter(scope), std::to_string(l_.window.count())}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache Note Incr failed");
    return {};
  }

 private:
  static std::string counter(const std::string& scope) { return std::string(kPrefix) + "attempts-" + scope; }
  std::int64_t limit(const std::string& scope) const {
    return scope.rfind("user:", 0) == 0 ? l_.max_requests_per_user : l_.max_failures_per_client;
  }

  std::shared_ptr<::tools::redis::Client> rc_;
  Limits l_;
};

}  // namespace

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db, Limits limits) {
  return std::make_shared<Cache>(std::move(redis_db), limits);
}

}  // namespace manager::internal::cache::reset_token_cache
