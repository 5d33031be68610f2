/*
 * Builds the widget part of the dashboard from the shared core and publishes its HTTP handlers
 * under route names. Construction runs from the bottom up: one rights repository feeds both the
 * rights service and the widget service, these two feed the use case, and the handler is put on
 * top of the use case. handlers() then only adds entries to the caller's map, each holding a share
 * of the handler, so a route stays callable for as long as the map keeps it.
 */
#include "dashboard/backend/cmd/modules/widgets/widgets.hpp"

#include "dashboard/backend/api/http/client-api/widget/widget.hpp"

namespace dashboard::cmd::modules {

namespace ars = internal::services::access_rights_service;
namespace ws = internal::services::widget_service;
namespace wuc = internal::use_cases::widget_use_case;

Widgets::Widgets(Core& core) {
  auto rights_repo = ars::NewAccessRightsRepo(core.extractor);
  rights_ = ars::NewAccessRightsService(rights_repo, core.manager, core.log);
  // One instance for both the service and the use case. It is not a member: their shared pointers
  // alone keep it alive.
  auto columns = std::make_shared<const internal::services::data_option_service::DataOptionService>();
  service_ = ws::NewWidgetService({.manager = core.manager,
                                   .injector = core.injector,
                                   .widgets = core.repos.widgets,
                                   .rights = rights_repo,
                                   .components = core.repos.components,
                                   .widget_columns = core.repos.widget_columns,
                                   .data_options = columns,
                                   .log = core.log});
  use_case_ = wuc::NewWidgetUseCase({.manager = core.manager,
                                     .roles = core.role_model,
                                     .rights = rights_,
                                     .widget_service = service_,
                                     .data_options = columns,
                                     .injector = core.injector,
                                     .widgets = core.repos.widgets,
                                     .widget_columns = core.repos.widget_columns,
                                     .layers = core.repos.layers,
                                     .components = core.repos.components,
                                     .log = core.log});
  handler_ = std::make_shared<api::http::client_api::widget::Handler>(
      use_case_, core.rest,
      api::http::client_api::widget::ShareScope{.projects = core.repos.projects, .layers = core.repos.layers});
}

Widgets::~Widgets() = default;

void Widgets::handlers(api::http::Handlers& out) {
  using H = api::http::client_api::widget::Handler;
  // Turns a const member function of the handler into a plain callable. The shared pointer is
  // copied into each closure, so no route depends on this module's lifetime.
  auto bind = [h = handler_](void (H::*m)(::tools::http::Context&) const) {
    // Written as (*h).*m because std::shared_ptr has no ->* operator.
    return [h, m](::tools::http::Context& c) { ((*h).*m)(c); };
  };
  // The strings are the keys by which the routes find their handlers, so renaming one here alone
  // would leave its route without one.
  out["widget List"] = bind(&H::List);
  out["widget GetWidget"] = bind(&H::GetWidget);
  out["widget GetWidgetInfo"] = bind(&H::GetWidgetInfo);
  out["widget GetWidgetDataset"] = bind(&H::GetWidgetDataset);
  out["widget CreateWidget"] = bind(&H::CreateWidget);
  out["widget EditWidget"] = bind(&H::EditWidget);
  out["widget DeleteMultiple"] = bind(&H::DeleteMultiple);
}

}  // namespace dashboard::cmd::modules
