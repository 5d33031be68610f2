#pragma once
// Projects: the access-rights service the project routes check with, the data-option service, the project
// service and routes, the layers and their routes, and the settings items (PATCH of one item; the column-deletion
// callback of the column mirror); share links read their datasets through the widgets module's widget service.

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/cmd/modules/widgets/widgets.hpp"

namespace dashboard::internal::services::access_rights_service {
class Service;
}
namespace dashboard::internal::services::data_option_service {
class DataOptionService;
}
namespace dashboard::internal::use_cases::settings_item_use_case {
class UseCase;
}
namespace dashboard::api::http::client_api::settings_item {
class Handler;
}
namespace dashboard::internal::services::project_service {
class Service;
}
namespace dashboard::internal::use_cases::project_use_case {
class Interface;
}
namespace dashboard::api::http::client_api::project {
class Handler;
}
namespace dashboard::internal::services::layer_service {
class Service;
}
namespace dashboard::internal::use_cases::layer_use_case {
class UseCase;
}
namespace dashboard::api::http::client_api::layer {
class Handler;
}

namespace dashboard::api::http::client_api::share {
class Handler;
}

namespace dashboard::cmd::modules {

class Projects final : public Module {
 public:
  Projects(Core& core, const Widgets& widgets);
  ~Projects() override;
  void handlers(api::http::Handlers& out) override;

  // For the column mirror: the table items' part of a column deletion.
  const std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase>& settings_items() const {
    return settings_items_;
  }
  const std::shared_ptr<internal::services::access_rights_service::Service>& access_rights() const {
    return access_rights_;
  }
  const std::shared_ptr<const internal::services::data_option_service::DataOptionService>& data_options() const {
    return data_options_;
  }

 private:
  std::shared_ptr<internal::services::access_rights_service::Service> access_rights_;
  std::shared_ptr<const internal::services::data_option_service::DataOptionService> data_options_;
  std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> settings_items_;
  std::unique_ptr<api::http::client_api::settings_item::Handler> settings_item_handler_;
  std::shared_ptr<internal::services::project_service::Service> project_service_;
  std::shared_ptr<internal::services::layer_service::Service> layer_service_;
  std::shared_ptr<internal::use_cases::project_use_case::Interface> project_uc_;
  std::unique_ptr<api::http::client_api::project::Handler> project_handler_;
  std::unique_ptr<api::http::client_api::share::Handler> share_handler_;
  std::shared_ptr<internal::use_cases::layer_use_case::UseCase> layer_uc_;
  std::unique_ptr<api::http::client_api::layer::Handler> layer_handler_;
};

}  // namespace dashboard::cmd::modules
