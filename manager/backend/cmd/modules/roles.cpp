/*
 * Wires the role side of the manager: one role repository feeds the use case behind the role
 * handler and the rights lookup of the module access check. The two handlers share no state of
 * their own beyond that repository and the core's services, and their routes are handed out as one
 * list.
 */
#include "manager/backend/cmd/modules/roles.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"
#include "manager/backend/internal/use-cases/role-use-case/role_use_case.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

Roles::Roles(Core& core) {
  // Made first because the use case and the access check below both take it.
  role_repo = internal::repository::role_repo::NewRoleRepo(core.extractor);
  use_case_ = internal::use_cases::role_use_case::NewUseCase(core.injector, core.extractor, core.role_model, role_repo,
                                                             core.users_repo, core.user_access_cache);
  handler_ =
      std::make_unique<ah::client_api::role::Handler>(use_case_, core.rest, core.user_access_cache, core.after_answer,
                                                      ah::client_api::role::Settings{.warn = core.log.warn_sink()});
  // The lambda captures this local shared pointer, not the module itself, so the check keeps the
  // repository alive on its own and a later change of the exported member would not reach it.
  auto roles = role_repo;
  auto role_module_access = [roles](const Ctx& c, std::uint64_t role_id) {
    return roles->GetRoleModuleAccess(c, role_id);
  };
  check_access_ = std::make_unique<ah::module_api::check_access::Handler>(
      ah::module_api::check_access::Deps{.rest = core.rest,
                                         .access_control = core.access_control,
                                         .role_model = core.role_model,
                                         .jwt = core.jwt,
                                         .role_module_access = std::move(role_module_access),
                                         .sessions = core.sessions});
}

// Defaulted here, where the handler types are complete; the header only forward-declares them, and
// a unique_ptr cannot destroy an incomplete type.
Roles::~Roles() = default;

std::vector<ah::Route> Roles::routes() {
  return join(ah::bind(*handler_, ah::role_routes()), ah::bind(*check_access_, ah::check_access_routes()));
}

}  // namespace manager::cmd::modules
