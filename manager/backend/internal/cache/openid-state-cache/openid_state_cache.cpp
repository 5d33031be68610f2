/*
 * Stores a log-in's nonce under its state and hands it out once. SetSessionData writes the entry
 * with a fixed lifetime; GetSessionData checks the form of the state and then takes the entry out
 * of Redis. A failed write is reported only through the warn function, so the log-in itself
 * notices it later, as a missing entry.
 */
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::openid_state_cache {

namespace {

class RedisCache : public SessionDataProvider {
 public:
  RedisCache(std::shared_ptr<::tools::redis::Client> r, std::function<void(const std::string&)> warn)
      : r_(std::move(r)), warn_(std::move(warn)) {}

  void SetSessionData(const ::tools::platform::Ctx& ctx, const std::string& state, const std::string& nonce) override {
    // The warn function may be empty, as it is by default, and calling an empty std::function
    // throws.
    if (auto st = r_->set(ctx, "state:" + state, nonce, kStateLifetime); !st && warn_) {
      warn_(fmt::format("openid_state_cache cache SetSessionData Set failed: {}:", st.error().what()));
    }
  }

  ::tools::platform::Result<std::string> GetSessionData(const ::tools::platform::Ctx& ctx,
                                                        const std::string& state) override {
    // Only text of a state's form is looked up.
    if (!IsStateForm(state)) return ::tools::platform::fail("openid_state_cache cache GetSessionData: malformed state");
    // GETDEL: read and delete in one step, so two calls with one state never both get the nonce.
    auto r = r_->command(ctx, {"GETDEL", "state:" + state});
    if (!r) return ::tools::platform::fail_wrap(r.error(), "openid_state_cache cache GetSessionData Get failed");
    // Never stored, expired and already used all look the same here.
    if (r->is_nil()) return ::tools::platform::fail("openid_state_cache cache GetSessionData Get failed: redis: nil");
    return r->str;
  }

 private:
  std::shared_ptr<::tools::redis::Client> r_;
  std::function<void(const std::string&)> warn_;
};

}  // namespace

// The ranges are spelled out, so the result does not depend on the locale. The '+', '/' and '=' of
// ordinary base64 fail.
bool IsStateForm(std::string_view text) {
  return text.size() == kStateLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::shared_ptr<SessionDataProvider> NewCache(std::shared_ptr<::tools::redis::Client> redis_db,
                                              std::function<void(const std::string&)> warn_log) {
  ::tools::di::NotNil(redis_db);
  return std::make_shared<RedisCache>(std::move(redis_db), std::move(warn_log));
}

}  // namespace manager::internal::cache::openid_state_cache
