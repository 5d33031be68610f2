/*
 * Fits the toolkit's generic dependencies handler to the dashboard through two callbacks: one
 * builds the user context that the look-ups run under, the other decides from the rights and roles
 * services whether the caller may read the asked entity. The service itself is passed on
 * unchanged.
 */
#include "dashboard/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"

#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace dashboard::api::http::client_api::entity_dependencies {

namespace uc = ::tools::user_context;

std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::services::entity_dependencies_service::Service> service,
                                    std::shared_ptr<internal::services::access_rights_service::Service> rights,
                                    std::shared_ptr<internal::services::role_model_service::Interface> roles) {
  ::tools::entities::HandlerOptions options{
      .context = [](::tools::http::Context& c) -> ::tools::platform::Ctx {
        // Needs the access info that the authentication step leaves on the request. The info is
        // copied into a shared const object below.
        const auto& info = ::tools::middleware::MustGetUserAccessInfo(c);
        return uc::UserContext::New(c.ctx(), {uc::WithUserInfo(std::make_shared<const uc::UserAccessInfo>(info))});
      },
      .may_read = internal::services::entity_dependencies_service::NewReadCheck(std::move(rights), std::move(roles)),
  };
  return std::make_unique<Handler>(std::move(rest), std::move(service), std::move(options));
}

}  // namespace dashboard::api::http::client_api::entity_dependencies
