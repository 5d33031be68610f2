/*
 * Answers which objects depend on an entity: the type and id are bound from the path, the service
 * runs the look-ups, and its results go out as JSON.
 */
#include "manager/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::client_api::entity_dependencies {

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<internal::services::entity_dependencies_service::Service> service)
    : rest_(::tools::di::NotNil(std::move(rest))), service_(::tools::di::NotNil(std::move(service))) {}

void Handler::GetDependencies(::tools::http::Context& c) const {
  requestUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // the request's context carries the caller's access snapshot to the look-ups
  auto result = service_->GetDependencies(c.ctx(), uri.entity_type, uri.id);
  // An empty result is a normal answer with status 200 and a literal null, distinct from an empty
  // array.
  if (!result) return c.json_text(200, "null");
  c.json(200, nlohmann::json(*result));
}

}  // namespace manager::api::http::client_api::entity_dependencies
