#pragma once
// Share links: the visitor's side (/shared/:hash, its password log-in) and the modules' side (/sharing of the
// module API).

#include <memory>

#include "manager/backend/cmd/modules/auth.hpp"
#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::use_cases::shared_use_case {
class Interface;
}
namespace manager::api::http::client_api::shared {
class Handler;
}
namespace manager::api::http::module_api::shared {
class Handler;
}

namespace manager::cmd::modules {

class SharedLinks final : public Module {
 public:
  SharedLinks(Core& core, Auth& auth);
  ~SharedLinks() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::shared_ptr<::manager::internal::use_cases::shared_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::shared::Handler> public_;
  std::unique_ptr<::manager::api::http::module_api::shared::Handler> module_;
};

}  // namespace manager::cmd::modules
