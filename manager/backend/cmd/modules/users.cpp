#include "manager/backend/cmd/modules/users.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/use-cases/group-use-case/group_use_case.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/group/group.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

Users::Users(Core& core, Replication& replication, Roles& roles) {
  groups_ = std::make_unique<ah::client_api::group::Handler>(
      core.rest, internal::use_cases::group_use_case::NewUseCase({.groups = core.group_repo,
                                                                  .users = core.users_repo,
                                                                  .role_model = core.role_model,
                                                                  .injector = core.injector,
                                                                  .access_cache = core.user_access_cache,
                                                                  .warn = core.log.warn_sink()}));
  use_cases = internal::use_cases::user_use_cases::NewUserUseCases({.users = core.users_repo,
                                                                    .roles = roles.role_repo,
                                                                    .role_model = core.role_model,
                                                                    .injector = core.injector,
                                                                    .sessions = core.sessions,
                                                                    .cache = core.user_access_cache,
                                                                    .producer = replication.users_producer,
                                                                    .error_log = core.log.error_sink(),
                                                                    .warn_log = core.log.warn_sink()});
  user_ = std::make_unique<ah::client_api::user::Handler>(use_cases, core.rest, core.after_answer);
  users_groups_ = std::make_unique<ah::module_api::users_groups::Handler>(core.users_repo, core.rest);
}

Users::~Users() = default;

std::vector<ah::Route> Users::routes() {
  return join(ah::bind(*user_, ah::user_routes()), ah::bind(*groups_, ah::group_routes()),
              ah::bind(*users_groups_, ah::users_groups_routes()));
}

}  // namespace manager::cmd::modules
