#pragma once
// Components: the component library (packages in the manager's storage, the upload name cache in Redis,
// rights per component) and its routes, and the system components the migrations and the
// restore-default-component command install.

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"

namespace tools::redis {
class Client;
}
namespace tools::platform {
class Executor;
}
namespace tools::remote::cloud_storage {
class Interface;
}
namespace dashboard::internal::use_cases::component_use_case {
class Interface;
}
namespace dashboard::api::http::client_api::component {
class Handler;
}

namespace dashboard::cmd::modules {

class Components final : public Module {
 public:
  explicit Components(Core& core);
  ~Components() override;
  void handlers(api::http::Handlers& out) override;

  internal::use_cases::component_use_case::Interface& use_case() { return *uc_; }

 private:
  std::shared_ptr<::tools::redis::Client> redis_;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage_;
  // Before the use case: it waits for its background tasks when it goes.
  std::shared_ptr<::tools::platform::Executor> background_;
  std::shared_ptr<internal::use_cases::component_use_case::Interface> uc_;
  std::unique_ptr<api::http::client_api::component::Handler> handler_;
};

}  // namespace dashboard::cmd::modules
