/*
 * Builds the services, use cases and route handlers for projects, layers, share links and settings
 * items from the shared core, then puts one callback per route into the handler table. A request
 * goes from its table entry to a route handler, which was built with the use case that does the
 * work. The project, layer, share and settings-item use cases check rights through the same
 * access-rights service, and the settings items and the layer service are given the same
 * data-option service. The callbacks point at handlers this module owns, so the module has to live
 * as long as the table is in use.
 */
#include "dashboard/backend/cmd/modules/projects/projects.hpp"

#include "dashboard/backend/cmd/modules/projects/settings_item_filters.hpp"

#include "dashboard/backend/api/http/client-api/project/layer/layer.hpp"
#include "dashboard/backend/api/http/client-api/project/layer/settings_item/settings_item.hpp"
#include "dashboard/backend/api/http/client-api/project/project.hpp"
#include "dashboard/backend/api/http/client-api/project/share/share.hpp"
#include "common/backend/tools/remote/sharer-client/client.hpp"
#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"
#include "dashboard/backend/internal/services/project-service/project_service.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"
#include "dashboard/backend/internal/use-cases/layer-use-case/layer_use_case.hpp"
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"

namespace dashboard::cmd::modules {

namespace ar = internal::services::access_rights_service;

// Members are set up in the order the class declares them, whatever the order of this list.
// access_rights_ and data_options_ have to be declared before settings_items_, and both services
// before project_uc_ and layer_uc_; a field moved above one it reads would be given a pointer not
// yet set. share_handler_ is null until the body runs, as the list leaves it out. settings_items_
// holds the use case already wrapped by WithFilterLinks, so the PATCH route and callers of
// settings_items() go through the same wrapper. From widgets only service() is read, so that
// module must be built first.
Projects::Projects(Core& core, const Widgets& widgets)
    : access_rights_(ar::NewAccessRightsService(ar::NewAccessRightsRepo(core.extractor), core.manager, core.log)),
      data_options_(std::make_shared<internal::services::data_option_service::DataOptionService>()),
      settings_items_(WithFilterLinks(internal::use_cases::settings_item_use_case::NewLayerUseCase(
                                          core.injector, core.repos.settings_items, core.repos.settings_item_columns,
                                          core.role_model, access_rights_, data_options_, core.log),
                                      core.injector, core.repos.settings_items, core.repos.layers, core.manager,
                                      core.log)),
      settings_item_handler_(api::http::client_api::settings_item::NewHandler(core.rest, settings_items_)),
      project_service_(internal::services::project_service::NewProjectService(
          core.injector, core.repos.projects, core.manager, core.repos.layers, ar::NewAccessRightsRepo(core.extractor),
          core.log)),
      layer_service_(internal::services::layer_service::NewLayerService(core.repos.layers, core.repos.settings_bindings,
                                                                        core.injector, core.repos.settings_item_columns,
                                                                        data_options_)),
      project_uc_(internal::use_cases::project_use_case::NewProjectUseCase(
          {.roles = core.role_model,
           .rights = access_rights_,
           .projects = project_service_,
           .layers = layer_service_,
           .project_repo = core.repos.projects,
           .filters = core.repos.filters,
           .manager = core.manager,
           .rights_repo = ar::NewAccessRightsRepo(core.extractor),
           .injector = core.injector,
           .log = core.log})),
      project_handler_(std::make_unique<api::http::client_api::project::Handler>(core.rest, project_uc_)),
      layer_uc_(internal::use_cases::layer_use_case::NewLayerUseCase({.injector = core.injector,
                                                                      .project_repo = core.repos.projects,
                                                                      .layer_repo = core.repos.layers,
                                                                      .roles = core.role_model,
                                                                      .rights = access_rights_,
                                                                      .layers = layer_service_,
                                                                      .manager = core.manager,
                                                                      .log = core.log})),
      layer_handler_(api::http::client_api::layer::NewHandler(core.rest, layer_uc_)) {
  // Share links: the manager keeps them; the datasets sent with them are those the project's widgets read.
  share_handler_ = api::http::client_api::share::NewHandler(
      core.rest, internal::use_cases::project_use_case::NewProjectShareUseCase(
                     {.roles = core.role_model,
                      .rights = access_rights_,
                      .project_repo = core.repos.projects,
                      .widgets = core.repos.widgets,
                      .widget_service = widgets.service(),
                      .sharer = ::tools::remote::sharer_client::NewSharedHTTPClient(
                          core.http_client, core.gateway, std::string(config::kServiceName),
                          core.cfg.http.shared_secret_key, {.log = core.log}),
                      .log = core.log}));
}

// Defined here because the header only forward-declares the handler classes, and a unique_ptr can
// delete its object only where the class is complete. Fields are destroyed in reverse order of
// declaration, so each handler goes before the use case field it was built with.
Projects::~Projects() = default;

// Each callback captures the plain pointer taken from a unique_ptr, not a share of ownership:
// copying the table is cheap, but a call made after this module is destroyed would use a dead
// handler. The word before the space keeps equal method names apart: "project Edit", "share Edit",
// "layer Edit" and "settings_item Edit" lead to four different handlers.
void Projects::handlers(api::http::Handlers& out) {
  out["project Copy"] = [h = project_handler_.get()](::tools::http::Context& c) { h->Copy(c); };
  out["project Create"] = [h = project_handler_.get()](::tools::http::Context& c) { h->Create(c); };
  out["project Edit"] = [h = project_handler_.get()](::tools::http::Context& c) { h->Edit(c); };
  out["project List"] = [h = project_handler_.get()](::tools::http::Context& c) { h->List(c); };
  out["project Filters"] = [h = project_handler_.get()](::tools::http::Context& c) { h->Filters(c); };
  out["project GetEmbeddedFilterAssociatedDataset"] = [h = project_handler_.get()](::tools::http::Context& c) {
    h->GetEmbeddedFilterAssociatedDataset(c);
  };
  out["project Get"] = [h = project_handler_.get()](::tools::http::Context& c) { h->Get(c); };
  out["project DeleteMultiple"] = [h = project_handler_.get()](::tools::http::Context& c) { h->DeleteMultiple(c); };
  out["project ReorderLayers"] = [h = project_handler_.get()](::tools::http::Context& c) { h->ReorderLayers(c); };
  // These pointers are valid because share_handler_ is filled in the constructor body, which has
  // finished before this method can be called on the object.
  out["share GetSharedInfo"] = [h = share_handler_.get()](::tools::http::Context& c) { h->GetSharedInfo(c); };
  out["share Share"] = [h = share_handler_.get()](::tools::http::Context& c) { h->Share(c); };
  out["share Edit"] = [h = share_handler_.get()](::tools::http::Context& c) { h->Edit(c); };
  out["share UpdateUrl"] = [h = share_handler_.get()](::tools::http::Context& c) { h->UpdateUrl(c); };
  out["share CloseShare"] = [h = share_handler_.get()](::tools::http::Context& c) { h->CloseShare(c); };
  out["layer List"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->List(c); };
  out["layer Get"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->Get(c); };
  out["layer Create"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->Create(c); };
  out["layer Copy"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->Copy(c); };
  out["layer Edit"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->Edit(c); };
  out["layer Delete"] = [h = layer_handler_.get()](::tools::http::Context& c) { h->Delete(c); };
  // The only settings-item operation offered as a route. Code that needs the use case without a
  // request, such as the column mirror, takes it from settings_items() instead.
  out["settings_item Edit"] = [h = settings_item_handler_.get()](::tools::http::Context& c) { h->Edit(c); };
}

}  // namespace dashboard::cmd::modules
