#pragma once
// The dashboard's entity-dependency look-ups: which projects use a widget, a theme or an SVG image, which
// widgets use a component, and which flat tables, pivot tables and HTML editors a project holds.
//
//   queried             reported
//   widget              dashboard-project
//   theme               dashboard-project
//   component           widget
//   dashboard-project   flat-table, pivot-table, html-editor
//   svg                 dashboard-project
//
// Look-ups run on the registry's executor ("entity-deps", bounded), never on a thread of their own.
// Who may ask: `NewReadCheck` lets a caller through only for an entity it may read as that entity's own
// read route decides (level 1 on projects, widgets and components; role code 32 for themes, 64 for SVG
// images; super users always); anyone else is answered 403 with an empty message.

#include <memory>

#include "common/backend/tools/entities/handler.hpp"
#include "common/backend/tools/entities/service.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::internal::services::entity_dependencies_service {

inline constexpr const char* kWidget = "widget";
inline constexpr const char* kTheme = "theme";
inline constexpr const char* kComponent = "component";
inline constexpr const char* kProject = "dashboard-project";
inline constexpr const char* kSvg = "svg";
inline constexpr const char* kFlatTable = "flat-table";
inline constexpr const char* kPivotTable = "pivot-table";
inline constexpr const char* kHtmlEditor = "html-editor";

class Service : public ::tools::entities::Service {
 public:
  using ::tools::entities::Service::Service;
  // Binds the seven look-ups, in the order of the table above (start-up only; both repositories required).
  void BindListeners(std::shared_ptr<repository::db::ProjectRepo> projects,
                     std::shared_ptr<repository::db::WidgetRepo> widgets);
};

// Warnings go to `warnings` (required); look-ups run on `executor` when given (it must outlive the service).
std::shared_ptr<Service> NewService(::tools::entities::WarningSink warnings,
                                    ::tools::platform::Executor* executor = nullptr);

// The read test of the asked entity (both required, "is nil!"). Types without look-ups pass: they answer null.
::tools::entities::ReadCheck NewReadCheck(std::shared_ptr<access_rights_service::Service> rights,
                                          std::shared_ptr<role_model_service::Interface> roles);

}  // namespace dashboard::internal::services::entity_dependencies_service
