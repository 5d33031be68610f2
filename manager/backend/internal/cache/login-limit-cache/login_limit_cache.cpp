/*
 * Counts failed log-ins in Redis and refuses further attempts once a name or an address has used
 * up its limit. Check reads both counters before the attempt, and Record changes them afterwards
 * according to the outcome. Both build their keys with counter(), so they must pass the same
 * method and kind texts to meet on the same key. The script sets the expiry only when INCR returns
 * 1, so later failures do not prolong a window.
 */
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"

#include <charconv>
#include <chrono>

#include "manager/backend/internal/helpers/password.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::cache::login_limit_cache {

namespace se = ::tools::server_errors;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

// KEYS[1], KEYS[2] counters; ARGV[1] window in seconds.
constexpr const char* kNote = R"lua(
for _, k in ipairs(KEYS) do
  if redis.call('INCR', k) == 1 then redis.call('EXPIRE', k, ARGV[1]) end
end
return 1
)lua";

// Hashing gives a key part of fixed length and alphabet, whatever length or characters the name
// tried has.
std::string counter(std::string_view method, const char* kind, const std::string& text) {
  return std::string(kPrefix) + std::string(method) + ":" + kind + ":" + ::manager::internal::helpers::Sha256Hex(text);
}

// Recording an attempt's outcome runs after the attempt, on a bound of its own.
constexpr std::chrono::seconds kRecordTimeout{5};

class Cache final : public Interface {
 public:
  Cache(std::shared_ptr<::tools::redis::Client> c, Limits l, RefusalAudit audit)
      : rc_(::tools::di::NotNil(std::move(c))), l_(l), audit_(std::move(audit)) {}

  Status Check(const Ctx& ctx, std::string_view method, const std::string& name, const std::string& client) override {
    auto r = rc_->command(ctx, {"MGET", counter(method, "name", name), counter(method, "client", client)});
    if (!r) return fail_wrap(r.error(), "login_limit_cache Cache Check Get failed");
    if (r->is_error()) return fail_wrap(fail(r->str).error(), "login_limit_cache Cache Check Get failed");
    // In the order of the MGET keys: the name's limit first, then the address's.
    const std::int64_t limits[] = {l_.max_failures_per_name, l_.max_failures_per_client};
    for (std::size_t i = 0; i < r->elements.size() && i < 2; ++i) {
      const auto& e = r->elements[i];
      // No counter means no failure within the window.
      if (e.is_nil()) continue;
      std::int64_t n = 0;
      std::from_chars(e.str.data(), e.str.data() + e.str.size(), n);
      // With a limit of 5, a count of 4 still passes; the fifth failure makes the next attempt a
      // refusal.
      if (n >= limits[i]) {
        if (audit_) audit_(ctx, method, name, client);
        return std::unexpected(TooManyAttempts());
      }
    }
    return {};
  }

  void Record(const Ctx& request, std::string_view method, const std::string& name, const std::string& client,
              const Error* error) override {
    const auto ctx = request.without_cancel().with_timeout(kRecordTimeout);
    // The address's count stays, so logging in with one valid name does not reset it.
    if (!error) {
      (void)rc_->del(ctx, {counter(method, "name", name)});
      return;
    }
    const auto* s = se::find_service_error(*error);
    // A 401 counts; a 500 or an error that is no ServiceError does not. Check's own 429 would
    // count if it were passed here, so a refused attempt is not to be recorded.
    if (!s || s->HttpCode < 400 || s->HttpCode >= 500) return;
    (void)rc_->command(ctx, {"EVAL", kNote, "2", counter(method, "name", name), counter(method, "client", client),
                             std::to_string(l_.window.count())});
  }

 private:
  std::shared_ptr<::tools::redis::Client> rc_;
  Limits l_;
  RefusalAudit audit_;
};

}  // namespace

Error TooManyAttempts() {
  return se::ServiceError("too many requests", "Too many requests", "too many failed attempts, try again later", 429)
      .error();
}

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db, Limits limits,
                                    RefusalAudit audit) {
  return std::make_shared<Cache>(std::move(redis_db), limits, std::move(audit));
}

}  // namespace manager::internal::cache::login_limit_cache
