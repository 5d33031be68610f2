/*
 * Serves share links on two sides, visitors and modules, through one use case, so both act on the
 * same shared repository and link service from the core.
 */
#include "manager/backend/cmd/modules/shared_links.hpp"

#include "manager/backend/api/http/routes.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/shared/shared.hpp"
#include "manager/backend/api/http/module-api/shared/shared.hpp"
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

SharedLinks::SharedLinks(Core& core, Auth& auth) {
  use_case_ =
      internal::use_cases::shared_use_case::NewUseCase(core.injector, core.jwt, core.shared_repo, core.shared_links);
  // Only the visitor's handler takes the log-in limit. It is read from auth during construction,
  // so the Auth module has to be built before this one.
  public_ =
      std::make_unique<ah::client_api::shared::Handler>(use_case_, core.rest, core.shared_links, auth.login_limit);
  module_ =
      std::make_unique<ah::module_api::shared::Handler>(core.rest, core.access_control, use_case_, core.shared_links);
}

SharedLinks::~SharedLinks() = default;

// The binding refers to the handlers owned by this module.
std::vector<ah::Route> SharedLinks::routes() {
  return join(ah::bind(*public_, ah::shared_routes()), ah::bind(*module_, ah::module_shared_routes()));
}

}  // namespace manager::cmd::modules
