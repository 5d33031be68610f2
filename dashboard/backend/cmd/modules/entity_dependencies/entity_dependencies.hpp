#pragma once
// Entity dependencies: which projects, widgets, tables and editors use a widget, theme, component, project
// or SVG image (/entity/:entity_type/:id/dependencies). The look-ups are bound when the module is built,
// before the mirrors start and before the HTTP server serves.

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"

namespace dashboard::internal::services::entity_dependencies_service {
class Service;
}
namespace tools::entities {
class Handler;
}

namespace dashboard::cmd::modules {

class EntityDependencies final : public Module {
 public:
  explicit EntityDependencies(Core& core);
  ~EntityDependencies() override;
  void handlers(api::http::Handlers& out) override;

 private:
  std::shared_ptr<internal::services::entity_dependencies_service::Service> service_;
  std::unique_ptr<::tools::entities::Handler> handler_;
};

}  // namespace dashboard::cmd::modules
