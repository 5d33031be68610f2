#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::use_cases::project_use_case {

namespace {

namespace ar = services::access_rights_service;
namespace rm = services::role_model_service;
using ::tools::logging::user_logger::AuditParam;
using ::tools::platform::fail;

std::string step(std::string_view op, std::string_view what) {
  return fmt::format("project_use_case useCase {} {} failed", op, what);
}

// The audit record of a project, after the commit: "id" and "name".
void audit(const UserContext& ctx, const char* action, const models::Project& project) {
  if (const auto* logger = ctx.TryGetUserLogger())
    logger->WithContext(ctx).Log(action, {{"id", std::to_string(project.id)}, {"name", project.name}});
}

class useCase final : public Interface {
 public:
  explicit useCase(Dependencies d)
      : roles_(::tools::di::NotNil(std::move(d.roles))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        projects_(::tools::di::NotNil(std::move(d.projects))),
        project_repo_(::tools::di::NotNil(std::move(d.project_repo))),
        injector_(::tools::di::NotNil(std::move(d.injector))),
        log_(::tools::di::NotNil(std::move(d.log))) {}

  ::tools::platform::Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto all = KV_TRY_WRAP(
        rights_->HasAllAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityIDs = ids, .Right = ar::kAccessFull}),
        step("Delete", "HasAllAccessRights"));
    if (!all) return fail(::tools::server_errors::Forbidden("no access rights"));
    std::vector<models::Project> found;
    auto st = injector_->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      found =
          KV_TRY_WRAP(project_repo_->List(uc, {.IncludeIDs = ids}, std::nullopt, std::nullopt), step("Delete", "List"));
      std::vector<std::uint64_t> existing;
      for (const auto& p : found) existing.push_back(p.id);
      KV_CHECK_WRAP(projects_->Delete(uc, existing), step("Delete", "Delete"));
      return {};
    });
    if (!st) return st;
    for (const auto& p : found) audit(ctx, "ProjectDelete", p);
    return {};
  }

  Result<models::ProjectWithRights> Get(const UserContext& ctx, std::uint64_t id) override {
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessRead}),
        step("Get", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(""));
    auto project = KV_TRY_WRAP(projects_->Get(ctx, id), step("Get", "Get"));
    project.access_right = access.level;
    // Details are best-effort: each load leaves its list as it was when the manager fails.
    auto details =
        tools::WaitFirstError(ctx, {rights_->LoadGroups(ctx, &*project.groups),
                                    rights_->LoadUsers(ctx, &*project.users), projects_->LoadOwner(ctx, &project)});
    if (!details)
      log_->errorf("project_use_case useCase Get LoadUsers/Groups/Owners failed: {}", details.error().what());
    return project;
  }

  Result<models::ProjectWithRights> ReorderLayers(const UserContext& ctx, std::uint64_t id,
                                                  const std::optional<std::vector<std::uint64_t>>& ids) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessEdit}),
        step("ReorderLayers", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(""));
    auto project = KV_TRY_WRAP(projects_->ReorderLayers(ctx, id, ids), step("ReorderLayers", "ReorderLayers"));
    audit(ctx, "ProjectEdit", project);
    return project;
  }

 private:
  std::shared_ptr<rm::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  std::shared_ptr<services::project_service::Service> projects_;
  std::shared_ptr<repository::db::ProjectRepo> project_repo_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<Interface> NewProjectUseCase(Dependencies deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::project_use_case
