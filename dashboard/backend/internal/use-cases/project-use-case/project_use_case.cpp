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
        projects_(::tools::di::NotNil(std::move(d.projects))) {}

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
};

}  // namespace

std::shared_ptr<Interface> NewProjectUseCase(Dependencies deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::project_use_case
