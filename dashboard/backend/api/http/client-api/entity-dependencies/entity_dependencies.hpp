#pragma once
// GET /api/v1/entity/:entity_type/:id/dependencies of the dashboard: the toolkit's handler over the
// dashboard's registry, with the caller's access snapshot in the look-ups' user context and the read test
// of the asked entity before any look-up (403, empty message, for an entity the caller may not read).

#include <memory>

#include "common/backend/tools/entities/handler.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

namespace dashboard::api::http::client_api::entity_dependencies {

using Handler = ::tools::entities::Handler;

// Every argument is required ("is nil!").
std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::services::entity_dependencies_service::Service> service,
                                    std::shared_ptr<internal::services::access_rights_service::Service> rights,
                                    std::shared_ptr<internal::services::role_model_service::Interface> roles);

}  // namespace dashboard::api::http::client_api::entity_dependencies
