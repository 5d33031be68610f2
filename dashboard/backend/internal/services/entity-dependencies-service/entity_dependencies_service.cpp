/*
 * Finds the entities related to a given one and decides whether the user may read an entity.
 * BindListeners registers a listener for each pair of asked and reported types; when called, a
 * listener passes its repository query to BindRepoHelper, with the rows converted to the shared
 * EntityInfo type. NewReadCheck builds a separate function that decides by entity type, from the
 * user's role or from access rights. Both hold their repositories or services by shared_ptr inside
 * the functions they create, which keeps those objects alive as long as the functions are.
 */
#include "dashboard/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace dashboard::internal::services::entity_dependencies_service {

namespace entities = ::tools::entities;
namespace rs = repository::db;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

namespace {

using RepoLookUp = std::function<Result<std::vector<rs::EntityInfo>>(const Ctx&, std::uint64_t)>;

entities::LookUp as_look_up(RepoLookUp f) {
  return [f = std::move(f)](const Ctx& ctx, std::uint64_t id) -> Result<std::vector<entities::EntityInfo>> {
    auto rows = f(ctx, id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<entities::EntityInfo> out;
    out.reserve(rows->size());
    // The names are moved, as rows is a local result that nobody reads afterwards.
    for (auto& r : *rows) out.push_back({r.id, std::move(r.name)});
    return out;
  };
}

}  // namespace

void Service::BindListeners(std::shared_ptr<rs::ProjectRepo> projects, std::shared_ptr<rs::WidgetRepo> widgets) {
  ::tools::di::NotNil(projects);
  ::tools::di::NotNil(widgets);
  auto bind = [this](const char* asked, const char* reported, RepoLookUp f) {
    // Captures this, so a listener must not run after the service is destroyed; reported is kept
    // as a bare pointer and must point at text that lives as long, such as the constants passed
    // below.
    BindListener(asked, [this, reported, look_up = as_look_up(std::move(f))](const entities::EntityEventParams& p) {
      return entities::BindRepoHelper(reported, look_up, p, warnings());
    });
  };
  // A listener asked about widget 7 queries GetByWidgetId with 7 and reports the rows as kProject.
  bind(kWidget, kProject, [projects](const Ctx& c, std::uint64_t id) { return projects->GetByWidgetId(c, id); });
  bind(kTheme, kProject, [projects](const Ctx& c, std::uint64_t id) { return projects->GetByThemeId(c, id); });
  bind(kComponent, kWidget, [widgets](const Ctx& c, std::uint64_t id) { return widgets->GetByComponentId(c, id); });
  bind(kProject, kFlatTable, [projects](const Ctx& c, std::uint64_t id) { return projects->GetFlatTables(c, id); });
  bind(kProject, kPivotTable, [projects](const Ctx& c, std::uint64_t id) { return projects->GetPivotTables(c, id); });
  bind(kProject, kHtmlEditor, [projects](const Ctx& c, std::uint64_t id) { return projects->GetHTMLEditors(c, id); });
  bind(kSvg, kProject, [projects](const Ctx& c, std::uint64_t id) { return projects->GetBySvgId(c, id); });
}

std::shared_ptr<Service> NewService(entities::WarningSink warnings, ::tools::platform::Executor* executor) {
  return std::make_shared<Service>(std::move(warnings), executor);
}

entities::ReadCheck NewReadCheck(std::shared_ptr<access_rights_service::Service> rights,
                                 std::shared_ptr<role_model_service::Interface> roles) {
  ::tools::di::NotNil(rights);
  ::tools::di::NotNil(roles);
  return [rights, roles](const Ctx& ctx, const entities::EntityType& type, std::uint64_t id) -> Status {
    namespace ar = access_rights_service;
    auto forbidden = [] { return Status(std::unexpected(::tools::server_errors::Forbidden("").error())); };
    auto by_role = [&](std::int64_t mask) {
      auto uc = ::tools::user_context::UserContext::FromCtx(ctx);
      const auto* who = uc ? uc->CurrentUserInfo() : nullptr;
      return roles->HasRoleAccess(who, mask) ? Status{} : forbidden();
    };
    auto by_level = [&](const ar::Entity& entity) -> Status {
      auto has = rights->HasAccessRights(ctx, {.Entity = entity, .EntityID = id, .Right = ar::kAccessRead});
      // A failed look-up is returned as its own error, so it is not mistaken for a refusal.
      if (!has)
        return std::unexpected(has.error().wrap("entity_dependencies_service ReadCheck HasAccessRights failed"));
      return has->allowed ? Status{} : forbidden();
    };
    if (type == kTheme) return by_role(role_model_service::kThemes);
    if (type == kSvg) return by_role(role_model_service::kSvg);
    if (type == kWidget) return by_level(ar::kEntityWidget);
    if (type == kComponent) return by_level(ar::kEntityComponent);
    if (type == kProject) return by_level(ar::kEntityProject);
    // Types not named above, kFlatTable, kPivotTable and kHtmlEditor among them, get success
    // without either service being asked, so a new type that needs a check has to be added before
    // this line.
    return {};
  };
}

}  // namespace dashboard::internal::services::entity_dependencies_service
