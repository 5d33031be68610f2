#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::services::access_rights_service {

using ::db_connector::Query;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;
using UserAccessInfo = ::app_types::type_module::UserAccessInfo;

namespace {

// The caller's snapshot when it names a user; nullptr otherwise.
const UserAccessInfo* caller(const Ctx& ctx) {
  auto uc = ::tools::user_context::UserContext::FromCtx(ctx);
  if (!uc) return nullptr;
  const UserAccessInfo* info = uc->CurrentUserInfo();
  if (!info || !info->user_id) return nullptr;
  return info;
}

std::vector<std::uint64_t> groups_of(const UserAccessInfo& u) {
  return u.groups_id.value_or(std::vector<std::uint64_t>{});
}

// A column reference written by the calling code: letters, digits, '_' and one '.', not starting with a digit.
bool plain_column(const std::string& c) {
  if (c.empty() || (c[0] >= '0' && c[0] <= '9') || c.front() == '.' || c.back() == '.') return false;
  int dots = 0;
  for (char ch : c) {
    if (ch == '.') {
      if (++dots > 1) return false;
    } else if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) {
      return false;
    }
  }
  return true;
}

std::vector<Value> values_of(const std::vector<std::uint64_t>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(static_cast<std::int64_t>(id));
  return out;
}

class service final : public Service {
 public:
  service(std::shared_ptr<ar::Repository> repo, std::shared_ptr<::db_connector::tx::Extractor> ex)
      : repo_(::tools::di::NotNil(std::move(repo))), ex_(::tools::di::NotNil(std::move(ex))) {}

  Result<ar::AccessRight> GetAccessRight(const Ctx& ctx, const GetParams& p) override {
    const UserAccessInfo* u = caller(ctx);
    if (!u) return ar::kAccessNone;
    if (u->is_super_user) return ar::kAccessFull;
    auto owner = is_owner(ctx, *u, p.Entity, p.EntityId);
    if (!owner) return fail_wrap(owner.error(), "access_rights_service service GetAccessRight hasOwnerAccess failed");
    if (*owner) return ar::kAccessFull;

    auto own = repo_->ListUsers(ctx, {.EntityType = p.Entity,
                                      .EntityIds = std::vector<std::uint64_t>{p.EntityId},
                                      .Ids = std::vector<std::uint64_t>{*u->user_id},
                                      .RightsIn = std::nullopt});
    if (!own) return fail_wrap(own.error(), "access_rights_service service GetAccessRight ListUsers failed");
    if (!own->empty()) return own->front().AccessRight;

    auto groups = repo_->ListGroups(ctx, {.EntityType = p.Entity,
                                          .EntityIds = std::vector<std::uint64_t>{p.EntityId},
                                          .Ids = groups_of(*u),
                                          .RightsIn = std::nullopt});
    if (!groups) return fail_wrap(groups.error(), "access_rights_service service GetAccessRight ListGroups failed");
    ar::AccessRight best = ar::kAccessNone;
    for (const auto& g : *groups) best = std::max(best, g.AccessRight);
    return best;
  }

  Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const GetMultipleParams& p) override {
    AccessRightsMap out;
    const UserAccessInfo* u = caller(ctx);
    if (!u) return out;
    if (u->is_super_user) {
      for (auto id : p.EntityIds) out[id] = ar::kAccessFull;
      return out;
    }
    auto groups = repo_->ListGroups(
        ctx, {.EntityType = p.Entity, .EntityIds = p.EntityIds, .Ids = groups_of(*u), .RightsIn = std::nullopt});
    if (!groups) return fail_wrap(groups.error(), "access_rights_service service GetAccessRightsMap ListGroups failed");
    for (const auto& g : *groups) {
      auto [it, fresh] = out.emplace(g.EntityId, g.AccessRight);
      if (!fresh) it->second = std::max(it->second, g.AccessRight);
    }
    const std::vector<std::uint64_t> me{*u->user_id};
    auto own =
        repo_->ListUsers(ctx, {.EntityType = p.Entity, .EntityIds = p.EntityIds, .Ids = me, .RightsIn = std::nullopt});
    if (!own) return fail_wrap(own.error(), "access_rights_service service GetAccessRightsMap ListUsers failed");
    for (const auto& r : *own) out[r.EntityId] = r.AccessRight;  // the own row wins, even when lower
    auto owned =
        repo_->ListOwners(ctx, {.EntityType = p.Entity, .EntityIds = p.EntityIds, .Ids = me, .RightsIn = std::nullopt});
    if (!owned) return fail_wrap(owned.error(), "access_rights_service service GetAccessRightsMap ListOwners failed");
    for (const auto& o : *owned) out[o.EntityId] = ar::kAccessFull;
    return out;
  }

  Result<HasAccess> HasAccessRights(const Ctx& ctx, const VerifyParams& p) override {
    const UserAccessInfo* u = caller(ctx);
    if (!u) return HasAccess{false, ar::kAccessNone};
    if (u->is_super_user) return HasAccess{true, ar::kAccessFull};
    auto owner = is_owner(ctx, *u, p.EntityType, p.EntityId);
    if (!owner) return fail_wrap(owner.error(), "access_rights_service service HasAccessRights hasOwnerAccess failed");
    if (*owner) return HasAccess{true, ar::kAccessFull};

    auto own = repo_->GetUserRights(ctx, p.EntityType, p.EntityId, *u->user_id);
    if (!own) {
      return fail_wrap(own.error().wrap("access_rights_service service getRightByUser GetUserRights failed"),
                       "access_rights_service service HasAccessRights getRightByUser failed");
    }
    if (!own->empty()) return HasAccess{own->front() >= p.Right, own->front()};

    ar::AccessRight best = ar::kAccessNone;
    const auto groups = groups_of(*u);
    if (!groups.empty()) {
      auto levels = repo_->GetGroupsRights(ctx, p.EntityType, p.EntityId, groups);
      if (!levels) {
        return fail_wrap(levels.error().wrap("access_rights_service service getRightByGroup GetGroupsRights failed"),
                         "access_rights_service service HasAccessRights getRightByGroup failed");
      }
      for (auto l : *levels) best = std::max(best, l);
    }
    return HasAccess{best >= p.Right, best};
  }

  Result<HasAllAccess> HasAllAccessRights(const Ctx& ctx, const VerifyAllParams& p) override {
    if (!caller(ctx)) return HasAllAccess{false, std::nullopt};
    auto levels = GetAccessRightsMap(ctx, {.Entity = p.Entity, .EntityIds = p.EntityIds});
    if (!levels) {
      return fail_wrap(levels.error(), "access_rights_service service HasAllAccessRights GetAccessRightsMap failed");
    }
    for (auto id : p.EntityIds) {
      auto it = levels->find(id);
      if (it == levels->end() || it->second < p.Right) return HasAllAccess{false, std::move(*levels)};
    }
    return HasAllAccess{true, std::move(*levels)};
  }

  AccessQuery QueryAccessRights(const Ctx& ctx, const QueryParams& p) override {
    AccessQuery q{ex_->ExtractDB(ctx), Query()};
    const UserAccessInfo* u = caller(ctx);
    const std::string column = p.IdColumn.empty() ? "id" : p.IdColumn;
    if (!u || !plain_column(column)) {
      q.query = q.query.where("1 = 2");
      return q;
    }
    if (u->is_super_user) return q;
    q.query = NarrowToAccessible(q.query, p.Entity, p.Right, column, *u->user_id, groups_of(*u));
    return q;
  }

 private:
  // The owner row's holder is the caller. The lookup's failure (a missing row included) is the answer.
  Result<bool> is_owner(const Ctx& ctx, const UserAccessInfo& u, const ar::Entity& type, std::uint64_t id) {
    auto owner = repo_->GetOwner(ctx, type, id);
    if (!owner) return fail_wrap(owner.error(), "access_rights_service service hasOwnerAccess GetOwner failed");
    return owner->OwnerId == *u.user_id;
  }

  std::shared_ptr<ar::Repository> repo_;
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

Query NarrowToAccessible(const Query& base, const ar::Entity& entity, ar::AccessRight right,
                         const std::string& id_column, std::uint64_t user_id,
                         const std::vector<std::uint64_t>& group_ids) {
  const Value uid(static_cast<std::int64_t>(user_id));
  // An empty group list expands to NULL: the group selection then matches no row.
  return base.where(
      fmt::format("{} IN (SELECT entity_id FROM owners WHERE entity_type = ? AND owner_id = ?"
                  " UNION ALL SELECT entity_id FROM users_rights WHERE entity_type = ?"
                  " AND COALESCE(access_right, 0) >= ? AND user_id = ?"
                  " UNION ALL SELECT entity_id FROM groups_rights WHERE entity_type = ? AND group_id IN (?)"
                  " AND COALESCE(access_right, 0) >= ? AND entity_id NOT IN (SELECT entity_id FROM users_rights"
                  " WHERE entity_type = ? AND user_id = ? AND COALESCE(access_right, 0) < ?))",
                  id_column),
      {entity, uid, entity, right, uid, entity, values_of(group_ids), right, entity, uid, right});
}

std::shared_ptr<Service> NewAccessRightsService(std::shared_ptr<ar::Repository> repo,
                                                std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<service>(std::move(repo), std::move(extractor));
}

}  // namespace manager::internal::services::access_rights_service
