/*
 * Answers which rights a user has in a module, asking the cache first. On a miss, compute reads
 * the user, the groups, the role and then the module's access and rights, returning early once the
 * answer is settled or a read fails. A snapshot is cached only at the end of that path, which
 * needs an existing role. In the result, null access codes mean no role, while an empty list means
 * a role without usable rights.
 */
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"

#include <chrono>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::access_control_service {

using ::tools::platform::fail;

namespace {

constexpr const char* kFirst = "access_control_service service getUserAccessInfo First failed";

class service final : public Service {
 public:
  service(std::shared_ptr<role_model_service::Service> rm, std::shared_ptr<cache::user_access_cache::Interface> c,
          ::db_connector::tx::DB db)
      : role_model_(::tools::di::NotNil(std::move(rm))), cache_(::tools::di::NotNil(std::move(c))), db_(std::move(db)) {
    // A DB handle isn't a pointer, so an empty one is reported by passing a null pointer to the
    // same check.
    if (db_.empty()) ::tools::di::NotNil(std::shared_ptr<int>());
  }

  AccessResult GetUserAccessInfo(const ::tools::platform::Ctx& ctx, const std::string& module,
                                 std::uint64_t user_id) override {
    // A hit skips the database, so changed rights or groups show only once the snapshot has been
    // erased or has expired.
    if (auto cached = cache_->Get(ctx, module, user_id))
      return {std::make_shared<UserAccessInfo>(std::move(*cached)), {}};
    AccessResult r = compute(ctx, module, user_id);
    if (r.error) r.error = r.error->wrap("access_control_service service GetUserAccessInfo getUserAccessInfo failed");
    return r;
  }

 private:
  AccessResult compute(const ::tools::platform::Ctx& ctx, const std::string& module, std::uint64_t user_id) {
    const auto uid = static_cast<std::int64_t>(user_id);
    auto user = db_.query(ctx, "SELECT id, super_user, role_id FROM view_alive_user WHERE id = ?", {uid});
    if (!user) return {nullptr, user.error().wrap(kFirst)};
    if (user->empty()) return {nullptr, fail("record not found").error().wrap(kFirst)};
    const auto& row = user->rows[0];
    auto info = std::make_shared<UserAccessInfo>();
    info->user_id = user_id;
    // Two layers: the outer result tells whether the read worked, the inner optional whether the
    // column was NULL. A NULL super_user counts as false.
    auto super_user = row.get_opt<bool>("super_user");
    auto role_id = row.get_opt<std::int64_t>("role_id");
    if (!super_user) return {nullptr, super_user.error().wrap(kFirst)};
    if (!role_id) return {nullptr, role_id.error().wrap(kFirst)};
    info->is_super_user = super_user->value_or(false);

    auto groups = db_.query(ctx, "SELECT group_id FROM group_users WHERE users_id = ?", {uid});
    if (!groups) return {nullptr, groups.error().wrap("access_control_service service getUserAccessInfo Pluck failed")};
    // Makes the list present even for a user without groups, giving [] and not null.
    info->groups_id.emplace();
    for (const auto& g : groups->rows) {
      auto id = g.get<std::int64_t>("group_id");
      if (!id) return {nullptr, id.error().wrap("access_control_service service getUserAccessInfo Pluck failed")};
      info->groups_id->push_back(static_cast<std::uint64_t>(*id));
    }
    // Leaves has_access_codes unset and returns before the cache write.
    if (!*role_id) return {info, {}};

    const auto rid = **role_id;
    auto role = db_.query(ctx, "SELECT id FROM role WHERE id = ?", {rid});
    if (!role) return {info, role.error().wrap(kFirst)};
    if (role->empty()) return {info, {}};

    auto access = db_.query(
        ctx, "SELECT disabled FROM role_module_access WHERE module_name = ? AND role_id = ? LIMIT 1", {module, rid});
    if (!access) return {nullptr, access.error().wrap(kFirst)};
    bool disabled = false;
    // No access row means the module is enabled, as does a NULL flag.
    if (!access->empty()) {
      auto d = access->rows[0].get_opt<bool>("disabled");
      if (!d) return {nullptr, d.error().wrap(kFirst)};
      disabled = d->value_or(false);
    }
    // From here on the codes are a list; a disabled module skips the rights query and keeps it
    // empty.
    info->has_access_codes.emplace();
    if (!disabled) {
      auto rights = db_.query(ctx, "SELECT right_code FROM role_module_right WHERE role_id = ? AND module_name = ?",
                              {rid, module});
      if (!rights)
        return {nullptr, rights.error().wrap("access_control_service service getUserAccessInfo Find failed")};
      for (const auto& r : rights->rows) {
        auto code = r.get<std::int64_t>("right_code");
        if (!code) return {nullptr, code.error().wrap("access_control_service service getUserAccessInfo Find failed")};
        info->has_access_codes->push_back(*code);
      }
    }
    // The role id goes along so that the snapshot can later be erased by role. If the write fails,
    // the caller gets the full snapshot together with an error, so ok() is false.
    if (auto s = cache_->Set(ctx, module, user_id, static_cast<std::uint64_t>(rid), *info); !s) {
      return {info, s.error().wrap("access_control_service service getUserAccessInfo Set failed")};
    }
    return {info, {}};
  }

  std::shared_ptr<role_model_service::Service> role_model_;
  std::shared_ptr<cache::user_access_cache::Interface> cache_;
  ::db_connector::tx::DB db_;
};

}  // namespace

std::shared_ptr<Service> NewAccessControlService(std::shared_ptr<role_model_service::Service> role_model,
                                                 std::shared_ptr<cache::user_access_cache::Interface> cache,
                                                 ::db_connector::tx::DB db) {
  return std::make_shared<service>(std::move(role_model), std::move(cache), std::move(db));
}

}  // namespace manager::internal::services::access_control_service
