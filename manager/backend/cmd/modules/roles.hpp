#pragma once
// Roles and rights: the roles (/role), and the modules' access checks (/check-access of the module API).

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::repository::role_repo {
class Repository;
}
namespace manager::internal::use_cases::role_use_case {
class Interface;
}
namespace manager::api::http::client_api::role {
class Handler;
}
namespace manager::api::http::module_api::check_access {
class Handler;
}

namespace manager::cmd::modules {

class Roles final : public Module {
 public:
  explicit Roles(Core& core);
  ~Roles() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported to the users.
  std::shared_ptr<::manager::internal::repository::role_repo::Repository> role_repo;

 private:
  std::shared_ptr<::manager::internal::use_cases::role_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::role::Handler> handler_;
  std::unique_ptr<::manager::api::http::module_api::check_access::Handler> check_access_;
};

}  // namespace manager::cmd::modules
