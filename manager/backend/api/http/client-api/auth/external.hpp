#pragma once
// The external log-in routes: POST /api/v1/auth/ldap/login (directory), POST
// /api/v1/auth/custom-client-rec/login (trusted header from a listed sender), GET
// /api/v1/auth/oidc/:provider_name and POST /api/v1/auth/oidc/:provider_name/login (OpenID Connect).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/client_ip.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"

namespace manager::api::http::client_api::auth {

struct ExternalHandlerSettings {
  bool ldap_active = false;               // auth_method_ldap_active: the directory route refuses (403) while off
  bool custom_client_rec_active = false;  // auth_method_custom_client_rec_active: the path is unknown while off
  std::string custom_client_rec_header;   // custom_auth_client_rec_header_key
  // custom_auth_client_rec_allowed_senders: client addresses (resolved through the trusted proxies)
  // allowed to send the header; none: every request is refused.
  ::tools::http::TrustedProxies allowed_senders;
  // Failed directory log-ins per user name and client address (none: not limited).
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit;
};

// An audit record "Login" of the user (name, id) with its parameters.
using ExternalAuditFunc = std::function<void(const ::tools::platform::Ctx&, const std::string& login, std::uint64_t id,
                                             const std::vector<std::pair<std::string, std::string>>& params)>;

class ExternalHandler {
 public:
  ExternalHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                  std::shared_ptr<::manager::internal::use_cases::auth_use_cases::ExternalUseCase> uc,
                  ExternalHandlerSettings settings, ExternalAuditFunc audit = {});

  void LoginLDAP(::tools::http::Context& c) const;
  void LoginCustomClientREC(::tools::http::Context& c) const;
  void OIDCAuthRedirect(::tools::http::Context& c) const;
  void OIDCAuthorize(::tools::http::Context& c) const;

 private:
  void answer(::tools::http::Context& c, const ::manager::internal::use_cases::auth_use_cases::ResultLogin& r,
              std::vector<std::pair<std::string, std::string>> audit_params) const;

  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::auth_use_cases::ExternalUseCase> uc_;
  ExternalHandlerSettings s_;
  ExternalAuditFunc audit_;
};

// "a, b ,c" -> {"a", "b", "c"} (blanks and commas separate; empty items dropped).
std::vector<std::string> SplitList(std::string_view text);

}  // namespace manager::api::http::client_api::auth
