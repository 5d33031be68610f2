/*
 * Keeps the records of OpenID flows and codes in Redis as JSON text. Callers build the key with
 * FlowKey or CodeKey, and Get, Set and Take use it as given. Set writes the whole record and
 * starts its lifetime anew, Get leaves the entry in place, and Take removes it while reading. A
 * text that decode cannot accept is an error, just like a missing key.
 */
#include "manager/backend/internal/cache/openid-cache/openid_cache.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::openid_cache {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::platform::Result;

std::string FlowKey(const std::string& state) { return "openid:flow:" + state; }
std::string CodeKey(const std::string& code) { return "openid:code:" + code; }

// 32 digits and 4 hyphens make 36 characters, with the hyphens at 8, 13, 18 and 23. Upper-case
// digits fail, and the UUID's version digit is not checked.
bool IsCodeForm(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

std::string encode(const State& s) {
  // decode looks the fields up by these names, so a renamed one would read back as empty.
  nlohmann::ordered_json j{{"state", s.state},     {"login", s.login}, {"oauth_token", s.oauth_token},
                           {"user_id", s.user_id}, {"nonce", s.nonce}, {"redirect_uri", s.redirect_uri},
                           {"browser", s.browser}};
  return j.dump();
}

Result<State> decode(const std::string& text) {
  // Parsing without exceptions: broken JSON gives a discarded value, which is_object() then
  // refuses.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("state") || !j["state"].is_number_integer()) {
    return fail("openid_cache cache decode failed: not a flow record");
  }
  State s;
  s.state = j["state"].get<int>();
  // A field that is missing or not a string becomes empty instead of throwing; only "state" is
  // required.
  auto text_of = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  s.login = text_of("login");
  s.oauth_token = text_of("oauth_token");
  s.user_id = text_of("user_id");
  s.nonce = text_of("nonce");
  s.redirect_uri = text_of("redirect_uri");
  s.browser = text_of("browser");
  return s;
}

class RedisCache : public Interface {
 public:
  explicit RedisCache(std::shared_ptr<::tools::redis::Client> r) : r_(std::move(r)) {}
  Result<State> Get(const ::tools::platform::Ctx& ctx, const std::string& key) override {
    auto v = r_->get(ctx, key);
    if (!v) return fail_wrap(v.error(), "openid_cache cache Get failed");
    // The outer result tells whether the command worked, the inner one whether the key exists.
    if (!*v) return fail("openid_cache cache Get failed: redis: nil");
    return decode(**v);
  }
  ::tools::platform::Status Set(const ::tools::platform::Ctx& ctx, const std::string& key,
                                const State& value) override {
    if (auto st = r_->set(ctx, key, encode(value), kStepLifetime); !st)
      return fail_wrap(st.error(), "openid_cache cache Set failed");
    return {};
  }
  Result<State> Take(const ::tools::platform::Ctx& ctx, const std::string& key) override {
    // Of two calls with the same key only one gets the record. It is gone even when decode then
    // fails.
    auto v = r_->command(ctx, {"GETDEL", key});
    if (!v) return fail_wrap(v.error(), "openid_cache cache Take failed");
    if (v->is_nil()) return fail("openid_cache cache Take failed: redis: nil");
    return decode(v->str);
  }

 private:
  std::shared_ptr<::tools::redis::Client> r_;
};

}  // namespace

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db) {
  ::tools::di::NotNil(redis_db);
  return std::make_shared<RedisCache>(std::move(redis_db));
}

}  // namespace manager::internal::cache::openid_cache
