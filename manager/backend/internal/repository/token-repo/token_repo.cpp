#include "manager/backend/internal/repository/token-repo/token_repo.hpp"

#include <cstdio>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::token_repo {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

namespace {

// KEYS[1] user name, ARGV[1] token, ARGV[2] lifetime in seconds.
constexpr const char* kReplace = R"lua(
local old = redis.call('GET', KEYS[1])
if old then redis.call('DEL', old) end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SET', ARGV[1], KEYS[1], 'EX', ARGV[2])
return 1
)lua";

Status reply_ok(const Result<Reply>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->is_error()) return fail(r->str);
  return {};
}

class Repository final : public Interface {
 public:
  explicit Repository(std::shared_ptr<::tools::redis::Client> c) : rc_(::tools::di::NotNil(std::move(c))) {}

  Status SetAuthorizedUser(const std::string& username, const std::string& token,
                           std::chrono::seconds lifetime) override {
    const std::string ttl = std::to_string(lifetime.count());
    if (auto s = reply_ok(rc_->command({"SET", username, token, "EX", ttl, "NX"})); !s) {
      return fail_wrap(s.error(), "token_repo Repository SetAuthorizedUser Result failed");
    }
    if (auto s = reply_ok(rc_->command({"SET", token, username, "EX", ttl})); !s) {
      return fail_wrap(s.error(), "token_repo Repository SetAuthorizedUser Result failed");
    }
    return {};
  }

  Status DeleteAuthorizedUser(const std::string& token, const std::string& username) override {
    for (const auto* key : {&username, &token}) {
      if (auto s = reply_ok(rc_->command({"DEL", *key})); !s) {
        return fail_wrap(s.error(), "token_repo Repository DeleteAuthorizedUser Result failed");
      }
    }
    return {};
  }

  Result<std::string> GetUserToken(const std::string& username) override {
    return get(username, "token_repo Repository GetUserToken Result failed");
  }
  Result<std::string> GetUserByToken(const std::string& token) override {
    return get(token, "token_repo Repository GetUserByToken Result failed");
  }

  bool IsSessionExists(const std::string& token) override {
    return exists(token, "token_repo Repository IsSessionExists Exists failed: ");
  }
  bool IsUserAuthorized(const std::string& username) override {
    return exists(username, "token_repo Repository IsUserAuthorized Exists failed: ");
  }

  Status ReplaceSession(const std::string& username, const std::string& token, std::chrono::seconds lifetime) override {
    auto r = rc_->command({"EVAL", kReplace, "1", username, token, std::to_string(lifetime.count())});
    if (auto s = reply_ok(r); !s) return fail_wrap(s.error(), "token_repo Repository ReplaceSession Result failed");
    return {};
  }

 private:
  Result<std::string> get(const std::string& key, const char* context) {
    auto v = rc_->get(key);
    if (!v) return fail_wrap(v.error(), context);
    if (!*v) return fail_wrap(fail("redis: nil").error(), context);
    return **v;
  }
  bool exists(const std::string& key, const char* context) {
    auto e = rc_->exists(key);
    if (!e) {
      std::fprintf(stderr, "%s%s\n", context, e.error().what().c_str());
      return false;
    }
    return *e;
  }

  std::shared_ptr<::tools::redis::Client> rc_;
};

}  // namespace

std::shared_ptr<Interface> NewTokenRepository(std::shared_ptr<::tools::redis::Client> token_db) {
  return std::make_shared<Repository>(std::move(token_db));
}

}  // namespace manager::internal::repository::token_repo
