#pragma once
// Log-ins: passwords, sessions and log-out, password reset, the directory, trusted headers and OpenID
// Connect, the log-in methods offered (application info), the failed log-in limits, and the built-in
// OpenID provider.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/replication.hpp"
#include "manager/backend/cmd/modules/users.hpp"

namespace manager::internal::cache {
namespace login_limit_cache {
class Interface;
}
namespace openid_cache {
class Interface;
}
namespace openid_state_cache {
class SessionDataProvider;
}
namespace reset_token_cache {
class Interface;
}
}  // namespace manager::internal::cache
namespace manager::internal::services {
namespace auth_service {
class Interface;
class OIDCProviderRegistry;
}  // namespace auth_service
namespace oidc_service {
class Registry;
}
}  // namespace manager::internal::services
namespace manager::internal::integrations::integration_orvex {
class Service;
}
namespace manager::internal::use_cases {
namespace auth_use_cases {
class Interface;
class ExternalUseCase;
}  // namespace auth_use_cases
namespace openid_use_case {
class UseCase;
}
}  // namespace manager::internal::use_cases
namespace manager::api::http::client_api {
namespace app {
class Handler;
}
namespace auth {
class Handler;
class ExternalHandler;
}  // namespace auth
namespace openid {
class Handler;
}
}  // namespace manager::api::http::client_api

namespace manager::cmd::modules {

class Auth final : public Module {
 public:
  Auth(Core& core, Replication& replication, Users& users);
  ~Auth() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported to the share links (their password log-ins count against the same limits).
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit;
  // Exported to the data queries (the integration's per-user row filters).
  const std::shared_ptr<::manager::internal::integrations::integration_orvex::Service>& orvex() const { return orvex_; }

 private:
  std::shared_ptr<::manager::internal::cache::reset_token_cache::Interface> reset_codes_;
  std::shared_ptr<::manager::internal::use_cases::auth_use_cases::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::auth::Handler> auth_;
  std::shared_ptr<::manager::internal::cache::openid_state_cache::SessionDataProvider> oidc_state_;
  std::shared_ptr<::manager::internal::services::oidc_service::Registry> oidc_providers_;
  std::shared_ptr<::manager::internal::integrations::integration_orvex::Service> orvex_;
  std::shared_ptr<::manager::internal::use_cases::auth_use_cases::ExternalUseCase> external_login_;
  std::unique_ptr<::manager::api::http::client_api::auth::ExternalHandler> external_auth_;
  std::shared_ptr<::manager::internal::services::auth_service::OIDCProviderRegistry> oidc_registry_;
  std::shared_ptr<::manager::internal::services::auth_service::Interface> auth_methods_;
  std::unique_ptr<::manager::api::http::client_api::app::Handler> app_info_;
  std::shared_ptr<::manager::internal::cache::openid_cache::Interface> openid_cache_;
  std::shared_ptr<::manager::internal::use_cases::openid_use_case::UseCase> openid_use_case_;
  std::unique_ptr<::manager::api::http::client_api::openid::Handler> openid_;
};

}  // namespace manager::cmd::modules
