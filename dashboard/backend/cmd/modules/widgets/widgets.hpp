#pragma once
// Widgets: the widget service and use case with the seven widget routes, and the column mirror's
// column-deletion callback for the widgets (SynchronizerDeleteColumns).

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/widget-service/widget_service.hpp"
#include "dashboard/backend/internal/use-cases/widget-use-case/widget_use_case.hpp"

namespace dashboard::api::http::client_api::widget {
class Handler;
}

namespace dashboard::cmd::modules {

class Widgets final : public Module {
 public:
  explicit Widgets(Core& core);
  ~Widgets() override;
  void handlers(api::http::Handlers& out) override;

  // For later modules: the project use case reads widgets' datasets, the column mirror strips columns.
  const std::shared_ptr<internal::services::widget_service::Service>& service() const { return service_; }
  const std::shared_ptr<internal::use_cases::widget_use_case::Interface>& use_case() const { return use_case_; }

 private:
  std::shared_ptr<internal::services::access_rights_service::Service> rights_;
  std::shared_ptr<internal::services::widget_service::Service> service_;
  std::shared_ptr<internal::use_cases::widget_use_case::Interface> use_case_;
  std::shared_ptr<api::http::client_api::widget::Handler> handler_;
};

}  // namespace dashboard::cmd::modules
