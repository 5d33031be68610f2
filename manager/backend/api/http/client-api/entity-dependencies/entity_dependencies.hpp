#pragma once
// GET /api/v1/entity/:entity_type/:id/dependencies: one result per look-up bound to the entity type
// (a JSON array), or null for a type nothing is bound to.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

namespace manager::api::http::client_api::entity_dependencies {

struct requestUri {
  std::string entity_type;
  std::uint64_t id = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("EntityType", &requestUri::entity_type, {.uri = "entity_type", .binding = "required"}),
                           field("Id", &requestUri::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::services::entity_dependencies_service::Service> service);
  void GetDependencies(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::services::entity_dependencies_service::Service> service_;
};

}  // namespace manager::api::http::client_api::entity_dependencies
