#pragma once
// Entity dependencies: which entities use a dataset, a user or a group (/entity/:entity_type/:id/dependencies).

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::services::entity_dependencies_service {
class Service;
}
namespace tools::entities {
class Handler;
}

namespace manager::cmd::modules {

class EntityDependencies final : public Module {
 public:
  explicit EntityDependencies(Core& core);
  ~EntityDependencies() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Start-up step: the listeners of the registered entity kinds (datasets, users, data-source groups).
  void bind_listeners();

 private:
  Core& core_;
  std::shared_ptr<::manager::internal::services::entity_dependencies_service::Service> service_;
  std::unique_ptr<::tools::entities::Handler> handler_;
};

}  // namespace manager::cmd::modules
