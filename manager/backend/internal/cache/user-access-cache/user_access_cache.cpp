#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::user_access_cache {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

std::string SnapshotKey(const std::string& module, std::uint64_t user_id) {
  return fmt::format("user-access-info-{}-{}", module, user_id);
}
std::string ModuleRelationKey(const std::string& module) { return "user-access-info_module-depends-" + module; }
std::string UserRelationKey(std::uint64_t user_id) { return fmt::format("user-access-info_user-depends-{}", user_id); }
std::string RoleRelationKey(std::uint64_t role_id) { return fmt::format("user-access-info_role-depends-{}", role_id); }

namespace {

// Marks an EXEC aborted because the watched key changed.
struct TxFailed : ::tools::platform::ErrorPayload {
  std::string text() const override { return "redis: transaction failed"; }
};

Status attempt(::tools::redis::Conn& c, const std::string& relation_key) {
  auto watched = c.command({"WATCH", relation_key});
  if (!watched) return std::unexpected(watched.error());
  std::vector<std::string> del = {"DEL"};
  if (auto fields = c.command({"HKEYS", relation_key}); fields && fields->type == Reply::Type::Array) {
    for (const auto& f : fields->elements) del.push_back(f.str);
  }  // a failed read counts as an empty hash
  del.push_back(relation_key);
  auto replies = c.pipeline({{"MULTI"}, del, {"EXEC"}});
  if (!replies) {
    (void)c.command({"UNWATCH"});
    return fail_wrap(replies.error(), "user_access_cache redisCache eraseByRelationsKey TxPipelined failed");
  }
  const Reply& exec = replies->back();
  if (exec.is_nil()) return ::tools::platform::fail_with(TxFailed{});
  for (const auto& r : *replies) {
    if (r.is_error()) return fail_wrap(fail(r.str).error(), "user_access_cache redisCache eraseByRelationsKey TxPipelined failed");
  }
  return {};
}

class redisCache final : public Interface {
 public:
  redisCache(std::shared_ptr<::tools::redis::Client> c, int max_retries)
      : client_(::tools::di::NotNil(std::move(c))), max_retries_(max_retries) {}

  Status EraseByModule(const std::string& module) override {
    return EraseByRelationsKey(*client_, ModuleRelationKey(module), max_retries_);
  }
  Status EraseByRole(std::uint64_t role_id) override {
    return EraseByRelationsKey(*client_, RoleRelationKey(role_id), max_retries_);
  }
  Status EraseByUser(std::uint64_t user_id) override {
    return EraseByRelationsKey(*client_, UserRelationKey(user_id), max_retries_);
  }

  Result<UserAccessInfo> Get(const std::string& module, std::uint64_t user_id) override {
    auto v = client_->get(SnapshotKey(module, user_id));
    if (!v) return fail_wrap(v.error(), "user_access_cache redisCache Get failed");
    if (!*v) return fail("user_access_cache redisCache Get failed: redis: nil");
    UserAccessInfo info;
    if (auto s = info.unmarshal_json(**v); !s) return fail_wrap(s.error(), "user_access_cache redisCache Get Unmarshal failed");
    return info;
  }

  Status Set(const std::string& module, std::uint64_t user_id, std::uint64_t role_id,
             const UserAccessInfo& info) override {
    std::string json;
    try {
      json = info.marshal_json();
    } catch (const std::exception& e) {
      return fail_wrap(fail(e.what()).error(), "user_access_cache redisCache Set Marshal failed");
    }
    const std::string key = SnapshotKey(module, user_id);
    const std::string ttl = std::to_string(kTTL.count());
    std::vector<std::vector<std::string>> cmds = {{"SET", key, json, "EX", ttl}};
    for (const auto& rel : {ModuleRelationKey(module), UserRelationKey(user_id), RoleRelationKey(role_id)}) {
      cmds.push_back({"HSETNX", rel, key, ""});
      cmds.push_back({"EXPIRE", rel, ttl});
    }
    auto replies = client_->pipeline(cmds);
    if (!replies) return fail_wrap(replies.error(), "user_access_cache redisCache Set Pipelined failed");
    for (const auto& r : *replies) {
      if (r.is_error()) return fail_wrap(fail(r.str).error(), "user_access_cache redisCache Set command failed");
    }
    return {};
  }

 private:
  std::shared_ptr<::tools::redis::Client> client_;
  int max_retries_;
};

}  // namespace

Status EraseByRelationsKey(::tools::redis::Client& client, const std::string& relation_key, int max_retries,
                           int* attempts) {
  for (int i = 1; i <= max_retries; ++i) {
    if (attempts) *attempts = i;
    Status result;
    Status s = client.with_conn([&](::tools::redis::Conn& c) -> Status {
      result = attempt(c, relation_key);
      return {};
    });
    if (!s) return fail_wrap(s.error(), "user_access_cache redisCache eraseByRelationsKey Watch failed");
    if (result) return {};
    if (result.error().is<TxFailed>()) continue;
    return fail_wrap(result.error(), "user_access_cache redisCache eraseByRelationsKey Watch failed");
  }
  return fail("could not erase cache");
}

std::shared_ptr<Interface> NewRedisCache(std::shared_ptr<::tools::redis::Client> client, int max_retries) {
  return std::make_shared<redisCache>(std::move(client), max_retries);
}

}  // namespace manager::internal::cache::user_access_cache
