#include "manager/backend/cmd/modules/entity_dependencies.hpp"

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/entities/handler.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/datasource-repo/group_lookup.hpp"
#include "manager/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

EntityDependencies::EntityDependencies(Core& core) : core_(core) {
  // the entity registry's warnings go to the application log
  service_ = internal::services::entity_dependencies_service::NewService(
      [app = core.app_log](const std::string& s) { app->warn(s); });
  handler_ = std::make_unique<::tools::entities::Handler>(core.rest, service_);
}

EntityDependencies::~EntityDependencies() = default;

std::vector<ah::Route> EntityDependencies::routes() { return ah::bind(*handler_, ah::entity_dependencies_routes()); }

void EntityDependencies::bind_listeners() {
  auto ex = core_.extractor;
  service_->BindListeners(
      core_.dataset_repo, core_.users_repo,
      [ex](const Ctx& c, std::uint64_t id) -> ::tools::platform::Result<std::vector<::tools::entities::EntityInfo>> {
        auto r = internal::repository::datasource_repo::GetByGroupId(c, ex->ExtractDB(c), id);
        if (!r) return std::unexpected(r.error());
        std::vector<::tools::entities::EntityInfo> out;
        for (auto& [i, n] : *r) out.push_back({i, n});
        return out;
      });
}

}  // namespace manager::cmd::modules
