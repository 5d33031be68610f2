/*
 * Connects the dependency look-up service to the project and widget repositories and exposes it
 * through one route handler. The service is bound to its sources during construction, before the
 * handler exists.
 */
#include "dashboard/backend/cmd/modules/entity_dependencies/entity_dependencies.hpp"

#include "dashboard/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

namespace dashboard::cmd::modules {

namespace svc = internal::services;

EntityDependencies::EntityDependencies(Core& core) {
  // the registry's warnings go to the application log
  service_ = svc::entity_dependencies_service::NewService([log = core.log](const std::string& w) { log->warn(w); });
  service_->BindListeners(core.repos.projects, core.repos.widgets);
  auto rights = svc::access_rights_service::NewAccessRightsService(
      svc::access_rights_service::NewAccessRightsRepo(core.extractor), core.manager, core.log);
  handler_ =
      api::http::client_api::entity_dependencies::NewHandler(core.rest, service_, std::move(rights), core.role_model);
}

// Defaulted here rather than in the header, where the handler is only forward-declared: unique_ptr
// needs the complete type to delete it.
EntityDependencies::~EntityDependencies() = default;

void EntityDependencies::handlers(api::http::Handlers& out) {
  // The lambda holds a raw pointer, so this module must outlive the route table.
  out["entity-dependencies GetDependencies"] = [h = handler_.get()](::tools::http::Context& c) {
    h->GetDependencies(c);
  };
}

}  // namespace dashboard::cmd::modules
