/*
 * Ties each reset code to its user through two Redis entries: the code's record names the user,
 * and the user's pointer entry names the code. Set, Take and DeleteUserCodes change them in Lua
 * scripts, which Redis runs as one step, so no other command sees the pair half changed. Take
 * checks the record here first and then lets its script delete it only if it is still the same.
 * Set and Take do not touch the attempt counters; callers have to use Allowed and Note around
 * them.
 */
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "manager/backend/internal/helpers/password.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::reset_token_cache {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

namespace {

// Opens every code record; Take refuses a stored value that starts otherwise.
constexpr const char* kRecordKind = "reset-code:";

// KEYS[1] code key, KEYS[2] the user's pointer key; ARGV[1] the code record, ARGV[2] lifetime, ARGV[3] code.
constexpr const char* kSet = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local old = redis.call('GET', KEYS[2])
if old then redis.call('DEL', 'reset-password-code:' .. old) end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[3], 'EX', ARGV[2])
return 1
)lua";

// KEYS[1] code key, KEYS[2] the user's pointer key; ARGV[1] the record as read, ARGV[2] code. Deletes the
// code when it still holds that record: 1, else 0.
constexpr const char* kTake = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
if redis.call('GET', KEYS[2]) == ARGV[2] then redis.call('DEL', KEYS[2]) end
return 1
)lua";

// KEYS[1] the user's pointer key.
constexpr const char* kDeleteUser = R"lua(
local code = redis.call('GET', KEYS[1])
if code then redis.call('DEL', 'reset-password-code:' .. code) end
redis.call('DEL', KEYS[1])
return 1
)lua";

// KEYS[1] counter; ARGV[1] window in seconds.
constexpr const char* kNote = R"lua(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
return n
)lua";

constexpr char kHex[] = "0123456789abcdef";

// Two digits for each byte, high half first: 0xa7 gives 10 and 7, so "a7".
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string digest(const std::string& code) { return ::manager::internal::helpers::Sha256Hex(code); }

// An error raised by Redis or within a script arrives as a successful reply of the error kind.
// Turning it into a failed Result keeps callers from reading its integer as the script's answer.
Result<Reply> checked(Result<Reply> r) {
  if (!r) return r;
  if (r->is_error()) return fail(r->str);
  return r;
}

// kSet and kDeleteUser spell this prefix out in their own text. If kCodePrefix changes, they must
// change with it, or a user's earlier code would stay live until it expires.
std::string code_key(const std::string& code) { return kCodePrefix + code; }
std::string user_key(std::uint64_t id) { return kUserPrefix + std::to_string(id); }
// For user 42 this is "reset-code:42:" followed by 64 hexadecimal digits. Take parses this layout.
std::string code_record(std::uint64_t id, const std::string& code) {
  return kRecordKind + std::to_string(id) + ":" + digest(code);
}

::tools::platform::Error malformed() { return ::tools::platform::Error(kMalformedCode); }

// Holds only the client and the limits. Codes and counts live in Redis, so instances that use the
// same database share them.
class Cache final : public Interface {
 public:
  Cache(std::shared_ptr<::tools::redis::Client> c, Limits l) : rc_(::tools::di::NotNil(std::move(c))), l_(l) {}

  Status Set(const ::tools::platform::Ctx& ctx, const std::string& code, std::uint64_t user_id) override {
    if (!IsCodeForm(code)) return std::unexpected(malformed());
    auto r = checked(rc_->command(ctx, {"EVAL", kSet, "2", code_key(code), user_key(user_id),
                                        code_record(user_id, code), std::to_string(l_.code_lifetime.count()), code}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache Set Set failed");
    // The script returns 0 before it changes anything, so the user's earlier code stays valid when
    // the new one is already in use.
    if (r->integer == 0) return fail(kCodeInUse);
    return {};
  }

  Result<std::uint64_t> Take(const ::tools::platform::Ctx& ctx, const std::string& code) override {
    const char* context = "reset_token_cache Cache Get Get failed";
    if (!IsCodeForm(code)) return std::unexpected(malformed().wrap(context));
    auto v = rc_->get(ctx, code_key(code));
    if (!v) return fail_wrap(v.error(), context);
    if (!*v) return fail_wrap(fail(kNoCode).error(), context);
    const std::string& rec = **v;
    // "reset-code:<id>:<digest>"
    const std::string_view kind(kRecordKind);
    // The search starts behind the kind, which ends in a colon itself.
    const auto colon = rec.find(':', kind.size());
    std::uint64_t id = 0;
    if (rec.compare(0, kind.size(), kind) != 0 || colon == std::string::npos) {
      return fail_wrap(fail("the stored value is not a reset-code record").error(),
                       "reset_token_cache Cache Get ParseUint failed");
    }
    // In "reset-code:42:..." the number starts at 11 and the colon is at 13. Parsing has to stop
    // exactly there, so "4x", an empty number and one beyond 64 bits are all refused.
    auto [p, ec] = std::from_chars(rec.data() + kind.size(), rec.data() + colon, id);
    if (ec != std::errc() || p != rec.data() + colon || colon == kind.size()) {
      return fail_wrap(fail("the stored value is not a reset-code record").error(),
                       "reset_token_cache Cache Get ParseUint failed");
    }
    const std::string want = digest(code);
    const std::string_view stored = std::string_view(rec).substr(colon + 1);
    // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
    if (stored.size() != want.size() || CRYPTO_memcmp(stored.data(), want.data(), want.size()) != 0) {
      return fail_wrap(fail(kNoCode).error(), context);
    }
    // The record goes along as it was read. If the code was used or replaced since the get, the
    // script finds another value or none, deletes nothing and returns 0.
    auto r = checked(rc_->command(ctx, {"EVAL", kTake, "2", code_key(code), user_key(id), rec, code}));
    if (!r) return fail_wrap(r.error(), context);
    if (r->integer != 1) return fail_wrap(fail(kNoCode).error(), context);  // used at the same moment
    return id;
  }

  // Succeeds for a user without a live code too, as deleting a missing key is no error in Redis.
  Status DeleteUserCodes(const ::tools::platform::Ctx& ctx, std::uint64_t user_id) override {
    auto r = checked(rc_->command(ctx, {"EVAL", kDeleteUser, "1", user_key(user_id)}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache DeleteUserCodes Del failed");
    return {};
  }

  Result<bool> Allowed(const ::tools::platform::Ctx& ctx, const std::string& scope) override {
    auto v = rc_->get(ctx, counter(scope));
    if (!v) return fail_wrap(v.error(), "reset_token_cache Cache Allowed Get failed");
    // No counter: nothing was noted within the window.
    if (!*v) return true;
    std::int64_t n = 0;
    std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
    // With a limit of 5, counts up to 4 are allowed and 5 is not. Reading does not add to the
    // count; only Note does.
    return n < limit(scope);
  }

  Status Note(const ::tools::platform::Ctx& ctx, const std::string& scope) override {
    // The first Note of a window sets the expiry and later ones leave it, so the count ends a
    // fixed time after that first one.
    auto r = checked(rc_->command(ctx, {"EVAL", kNote, "1", counter(scope), std::to_string(l_.window.count())}));
    if (!r) return fail_wrap(r.error(), "reset_token_cache Cache Note Incr failed");
    return {};
  }

 private:
  static std::string counter(const std::string& scope) { return kAttemptsPrefix + scope; }
  std::int64_t limit(const std::string& scope) const {
    // rfind from position 0 matches only at the start of the text. A scope with any other
    // beginning gets the client limit.
    return scope.rfind("user:", 0) == 0 ? l_.max_requests_per_user : l_.max_failures_per_client;
  }

  std::shared_ptr<::tools::redis::Client> rc_;
  Limits l_;
};

}  // namespace

std::string NewCode() {
  unsigned char b[kCodeLength / 2];
  // Without random bytes the process ends, so no code is made from an unfilled buffer.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "reset_token_cache NewCode RAND_bytes failed\n");
    std::abort();
  }
  return hex(b, sizeof b);
}

// Set and Take call this before they build a key, so only lower-case hexadecimal text gets into a
// code key.
bool IsCodeForm(std::string_view text) {
  if (text.size() != kCodeLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db, Limits limits) {
  return std::make_shared<Cache>(std::move(redis_db), limits);
}

}  // namespace manager::internal::cache::reset_token_cache
