/*
 * Manages roles together with their module rights and their holders. Create and Update follow one
 * path: check the caller's right and the name, turn the requested rights into table rows with
 * BuildModuleRows, then write everything in one transaction that repeats the name check under a
 * lock. The holders are read back after the transaction has succeeded. Deleting needs the same
 * right, and its result is the roles as they were loaded before the deletion. Reading one role
 * joins its stored access and rights rows into modules through the role model service.
 */
#include "manager/backend/internal/use-cases/role-use-case/role_use_case.hpp"

#include <fmt/format.h>

#include <set>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::role_use_case {

namespace se = ::tools::server_errors;
namespace rm = services::role_model_service;
using repository::role_repo::RoleSearch;
using ::tools::platform::fail_wrap;

namespace {

// The helpers from here to undefined_code build the refusals; callers take .error() of them to
// return it as a failed Result.
se::ServiceError name_exists() {
  return se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}});
}

se::ServiceError role_not_found() { return se::NotFound("role not found"); }

se::ServiceError duplicated_module(const std::string& module) {
  auto e =
      se::ValidationError({{"duplicated", se::ValidationErrorField{
                                              "duplicated", fmt::format("module_rights.module_name {}", module), ""}}});
  e.Message = "validation error";
  return e;
}

se::ServiceError no_rights() {
  auto e = se::ValidationError({{"", se::ValidationErrorField{"", "module_rights.rights", "Total rights min = 1"}}});
  e.Message = "validation error";
  return e;
}

// Names both the module and the code, so code 3 of "manager" reads "manager 3".
se::ServiceError undefined_code(const std::string& module, std::int64_t code) {
  auto e =
      se::ValidationError({{"module_rights.rights", se::ValidationErrorField{"module_rights.rights", "defined",
                                                                             fmt::format("{} {}", module, code)}}});
  e.Message = "validation error";
  return e;
}

// The one module whose codes are checked against the role model passed in; for other modules only
// the form of a code can be checked.
constexpr const char* kOwnModule = "manager";

}  // namespace

// Checks the whole request and builds its rows without touching the database, so a bad request is
// refused before a transaction starts. The first problem found ends the work, and no partial rows
// are returned.
Result<ModuleRows> BuildModuleRows(const std::vector<ModuleRights>& entries, const rm::RoleModel& own_model) {
  std::set<std::int64_t> own_codes;
  for (const auto& g : own_model.groups) {
    for (const auto& r : g.rights) own_codes.insert(r.code);
  }
  auto defined = [&](const std::string& module, std::int64_t code) {
    if (module == kOwnModule) return own_codes.count(code) > 0;
    // Accepts exactly one set bit: 8 & 7 is 0, so 8 passes, while 12 & 11 is 8, so 12 is refused.
    // Testing code > 0 first rejects 0 and negatives, and keeps the subtraction from overflowing
    // at the smallest value.
    return code > 0 && (code & (code - 1)) == 0;
  };
  ModuleRows rows;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& e : entries) {
    // The name is remembered before the rights are looked at, so a repeated module is refused even
    // if one of its entries has no rights list.
    if (!seen.insert(e.ModuleName).second) return std::unexpected(duplicated_module(e.ModuleName).error());
    // An entry without a list adds no rows at all. An entry with an empty list still gets its
    // access row below, but adds nothing to the total.
    if (!e.Rights) continue;
    for (auto code : *e.Rights) {
      if (!defined(e.ModuleName, code)) return std::unexpected(undefined_code(e.ModuleName, code).error());
      // The leading 0 is a placeholder: the role's id is handed to the repository separately, next
      // to the rows.
      rows.rights.push_back({0, code, false, e.ModuleName});
    }
    // The flag is stored inverted: ModuleAccess true becomes false in the row.
    rows.access.push_back({0, !e.ModuleAccess, e.ModuleName});
    total += e.Rights->size();
  }
  // Counted over all modules: one entry with codes 1 and 4 and another with an empty list make 2,
  // which passes. An empty request or one with only empty lists is refused.
  if (total == 0) return std::unexpected(no_rights().error());
  return rows;
}

namespace {

class useCase final : public Interface {
 public:
  // NotNil runs on each pointer as it is moved in, so a missing collaborator shows up at
  // construction and not at the first request.
  useCase(std::shared_ptr<::db_connector::tx::Injector> injector,
          std::shared_ptr<::db_connector::tx::Extractor> extractor, std::shared_ptr<rm::Service> role_model,
          std::shared_ptr<repository::role_repo::Repository> roles,
          std::shared_ptr<repository::users_repo::Repository> users,
          std::shared_ptr<cache::user_access_cache::Interface> cache)
      : injector_(::tools::di::NotNil(std::move(injector))),
        extractor_(::tools::di::NotNil(std::move(extractor))),
        role_model_(::tools::di::NotNil(std::move(role_model))),
        roles_(::tools::di::NotNil(std::move(roles))),
        users_(::tools::di::NotNil(std::move(users))),
        cache_(::tools::di::NotNil(std::move(cache))) {}

  Result<RoleWithUsers> Create(const UserContext& uc, const RequestCreate& req) override {
    const auto* caller = uc.CurrentUserInfo();
    if (!role_model_->HasRoleAccess(caller, rm::kRoles)) return std::unexpected(se::Forbidden("").error());
    // An early refusal that spares the transaction. It runs without the lock and so cannot settle
    // a race; the check inside the transaction does that. Id 0 stands for a role not yet stored.
    if (roles_->AlreadyExists(uc, 0, req.Name)) return std::unexpected(name_exists().error());
    RoleWithUsers out;
    auto& role = out.role;
    role.Name = req.Name;
    role.Description = req.Description;
    role.RolePreset = req.RolePreset;
    role.RedirectLink = req.RedirectLink;
    // The caller may be null, in which case the role is stored without an owner.
    role.OwnerId = caller ? caller->user_id : std::nullopt;
    // Search is derived from the name and description and has to be rebuilt whenever either
    // changes, as Update does too.
    role.Search = RoleSearch(req.Name, req.Description);
    auto rows = BuildModuleRows(req.ModuleRights, role_model_->GetRoleModel());
    if (!rows) return std::unexpected(rows.error());

    auto st = injector_->Transaction(uc, [&](const Ctx& tx) -> Status {
      // The name check again, under the name's lock: a concurrent creation of the same name waits here.
      KV_CHECK(roles_->LockName(tx, req.Name));
      if (roles_->AlreadyExists(tx, 0, req.Name)) return std::unexpected(name_exists().error());
      // Must come before the other inserts: they need role.Base.Id, which is known only once the
      // role is stored. An error from any step leaves the lambda and fails the transaction, so no
      // role remains without its users or rights.
      if (auto s = roles_->Create(tx, role); !s)
        return fail_wrap(s.error(), "role_use_case useCase Create Create failed");
      if (auto s = roles_->AddUserRole(tx, role.Base.Id, req.Users); !s)
        return fail_wrap(s.error(), "role_use_case useCase Create AddUserRole failed");
      if (auto s = roles_->AddRoleModuleAccess(tx, role.Base.Id, rows->access); !s)
        return fail_wrap(s.error(), "role_use_case useCase Create AddRoleModuleAccess failed");
      if (auto s = roles_->AddRoleModuleRights(tx, role.Base.Id, rows->rights); !s)
        return fail_wrap(s.error(), "role_use_case useCase Create AddRoleModuleRights failed");
      return {};
    });
    if (!st) return std::unexpected(st.error());
    // Read through uc and not tx, because the transaction is over. A failure here is reported
    // although the role is already stored.
    auto users = role_users(uc, role.Base.Id);
    if (!users) return fail_wrap(users.error(), "role_use_case useCase Create List failed");
    out.users = std::move(*users);
    return out;
  }

  Result<std::vector<models::Role>> DeleteMultiple(const UserContext& uc,
                                                   const std::vector<std::uint64_t>& ids) override {
    if (!role_model_->HasRoleAccess(uc.CurrentUserInfo(), rm::kRoles))
      return std::unexpected(se::Forbidden("").error());
    auto found = roles_->GetRolesByIds(uc, ids);
    if (!found) return fail_wrap(found.error(), "role_use_case useCase DeleteMultiple Find failed");
    if (found->empty()) return std::unexpected(role_not_found().error());
    // Only identifiers that were found are deleted: for 3 and 9 with only 3 stored, role 3 is
    // deleted and returned and 9 is passed over. If none is found the answer is 404.
    std::vector<std::uint64_t> stored;
    for (const auto& r : *found) stored.push_back(r.Base.Id);
    if (auto s = roles_->DeleteByIds(uc, stored); !s)
      return fail_wrap(s.error(), "role_use_case useCase DeleteMultiple Delete failed");
    return found;
  }

  Result<RoleDetails> Get(const Ctx& ctx, std::uint64_t id) override {
    auto found = roles_->GetRole(ctx, id);
    if (!found) return fail_wrap(found.error(), "role_use_case useCase Get GetRole failed");
    // A missing role is not a repository error but a successful answer with found unset, hence the
    // separate test.
    if (!found->found) return std::unexpected(role_not_found().error());
    RoleDetails out;
    out.role = std::move(found->role);
    auto access = roles_->GetRoleModuleAccess(ctx, id);
    if (!access) return fail_wrap(access.error(), "role_use_case useCase Get GetRoleModuleAccess failed");
    auto rights = roles_->GetRoleModulesRights(ctx, id);
    if (!rights) return fail_wrap(rights.error(), "role_use_case useCase Get GetRoleModulesRights failed");
    auto users = role_users(ctx, id);
    if (!users) return fail_wrap(users.error(), "role_use_case useCase Get List failed");
    out.users = std::move(*users);
    // Rights and access live in separate tables rows; the role model service combines them into
    // one entry list for the answer.
    out.role_modules = role_model_->AggregateRoleModuleRights(*access, *rights);
    return out;
  }

  Result<RoleList> List(const Ctx& ctx, const RequestList& req) override {
    auto page = roles_->List(ctx, {.Search = req.Search,
                                   .OrderBy = req.OrderBy,
                                   .OrderDirection = req.OrderDirection,
                                   .Offset = req.Offset,
                                   .Limit = req.Limit});
    if (!page) return std::unexpected(page.error());
    RoleList out;
    out.total = page->total;
    // Gathered before page->rows is moved into the result. Roles without an owner add nothing, and
    // an owner of several roles appears several times.
    std::vector<std::uint64_t> owner_ids;
    for (const auto& r : page->rows) {
      if (r.Role.OwnerId) owner_ids.push_back(*r.Role.OwnerId);
    }
    out.rows = std::move(page->rows);
    // The owners are fetched with one query for the whole page instead of one per role. If no role
    // has an owner, the query is skipped and owners stays empty.
    if (!owner_ids.empty()) {
      repository::users_repo::QueryParams q;
      q.IncludeIds = owner_ids;
      auto owners = users_->List(ctx, std::nullopt, std::nullopt, q);
      if (!owners) return fail_wrap(owners.error(), "role_use_case useCase List List failed");
      out.owners = std::move(owners->users);
    }
    return out;
  }

  Result<RoleWithUsers> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) override {
    if (!role_model_->HasRoleAccess(uc.CurrentUserInfo(), rm::kRoles))
      return std::unexpected(se::Forbidden("").error());
    // Passes the role's own id where Create passes 0, so that a role keeping its name is not taken
    // for a duplicate of itself.
    if (roles_->AlreadyExists(uc, id, req.Name)) return std::unexpected(name_exists().error());
    auto found = roles_->GetRole(uc, id);
    if (!found) return fail_wrap(found.error(), "role_use_case useCase Update First failed");
    if (!found->found) return std::unexpected(role_not_found().error());
    RoleWithUsers out;
    auto& role = out.role;
    // Starts from the stored role, so fields the request does not carry, such as the id and
    // OwnerId, keep their values. Those assigned below are replaced even when the request leaves
    // them empty.
    role = std::move(found->role);
    role.Name = req.Name;
    role.Description = req.Description;
    role.RolePreset = req.RolePreset;
    role.RedirectLink = req.RedirectLink;
    role.Search = RoleSearch(req.Name, req.Description);
    auto rows = BuildModuleRows(req.ModuleRights, role_model_->GetRoleModel());
    if (!rows) return std::unexpected(rows.error());

    auto st = injector_->Transaction(uc, [&](const Ctx& tx) -> Status {
      KV_CHECK(roles_->LockName(tx, req.Name));
      // Repeated under the name's lock for the same reason as in Create: another request may have
      // taken the name since the first check.
      if (roles_->AlreadyExists(tx, id, req.Name)) return std::unexpected(name_exists().error());
      if (auto s = roles_->Save(tx, role); !s) return fail_wrap(s.error(), "role_use_case useCase Update Save failed");
      // Rights, access and holders are replaced as a whole, not compared. All clearing has to come
      // before the inserts, or it would remove the new rows; being in one transaction, a failed
      // insert also undoes the clearing. A user missing from req.Users therefore loses the role.
      if (auto s = roles_->ClearRoleModuleRights(tx, id); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update ClearRoleModuleRights failed");
      if (auto s = roles_->ClearRoleModuleAccess(tx, id); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update ClearRoleModuleAccess failed");
      if (auto s = roles_->ClearRoleUsers(tx, id); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update ClearRoleUsers failed");
      if (auto s = roles_->AddUserRole(tx, id, req.Users); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update AddUserRole failed");
      if (auto s = roles_->AddRoleModuleAccess(tx, id, rows->access); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update AddRoleModuleAccess failed");
      if (auto s = roles_->AddRoleModuleRights(tx, id, rows->rights); !s)
        return fail_wrap(s.error(), "role_use_case useCase Update AddRoleModuleRights failed");
      return {};
    });
    if (!st) return fail_wrap(st.error(), "role_use_case useCase Update Transaction failed");
    auto users = role_users(uc, id);
    if (!users) return fail_wrap(users.error(), "role_use_case useCase Update List failed");
    out.users = std::move(*users);
    return out;
  }

  // Answers only for the moment of asking and reserves nothing, so Create and Update still make
  // their own checks.
  Status Validate(const Ctx& ctx, const RequestValidate& req) override {
    if (roles_->AlreadyExists(ctx, req.Id, req.Name)) return std::unexpected(name_exists().error());
    return {};
  }

 private:
  // Every living holder of the role, newest first.
  Result<std::vector<models::Users>> role_users(const Ctx& ctx, std::uint64_t role_id) {
    repository::users_repo::QueryParams q;
    q.RoleId = role_id;
    auto page = users_->List(ctx, std::nullopt, std::nullopt, q);
    if (!page) return std::unexpected(page.error());
    // Moved explicitly, since a member of a local object is not moved on return by itself.
    return std::move(page->users);
  }

  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
  std::shared_ptr<rm::Service> role_model_;
  std::shared_ptr<repository::role_repo::Repository> roles_;
  std::shared_ptr<repository::users_repo::Repository> users_;
  std::shared_ptr<cache::user_access_cache::Interface> cache_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<::db_connector::tx::Injector> injector,
                                      std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                      std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<repository::role_repo::Repository> roles,
                                      std::shared_ptr<repository::users_repo::Repository> users,
                                      std::shared_ptr<cache::user_access_cache::Interface> cache) {
  return std::make_shared<useCase>(std::move(injector), std::move(extractor), std::move(role_model), std::move(roles),
                                   std::move(users), std::move(cache));
}

}  // namespace manager::internal::use_cases::role_use_case
