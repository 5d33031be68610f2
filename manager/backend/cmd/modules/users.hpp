#pragma once
// Users and groups: the users (/user), the groups (/group) and the module API's lists of both.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/replication.hpp"
#include "manager/backend/cmd/modules/roles.hpp"

namespace manager::internal::use_cases::user_use_cases {
class Interface;
}
namespace manager::api::http::client_api {
namespace group {
class Handler;
}
namespace user {
class Handler;
}
}  // namespace manager::api::http::client_api
namespace manager::api::http::module_api::users_groups {
class Handler;
}

namespace manager::cmd::modules {

class Users final : public Module {
 public:
  Users(Core& core, Replication& replication, Roles& roles);
  ~Users() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported to the log-ins (a signed-in user's record).
  std::shared_ptr<::manager::internal::use_cases::user_use_cases::Interface> use_cases;

 private:
  std::unique_ptr<::manager::api::http::client_api::group::Handler> groups_;
  std::unique_ptr<::manager::api::http::client_api::user::Handler> user_;
  std::unique_ptr<::manager::api::http::module_api::users_groups::Handler> users_groups_;
};

}  // namespace manager::cmd::modules
