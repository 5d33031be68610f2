#pragma once
// The log-in methods the manager offers, fixed at start from the switches, and the default one.
//
//   auto methods = NewService(registry, settings);   // throws when the default is not active
//   methods->ActiveAuthMethods();                     // "ldap", "custom_client_rec", "openIDConnect"..., "api"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace manager::internal::services::auth_service {

// What the method list needs of the OpenID Connect provider registry (oidc-service): ActiveProviders,
// the names of the registered providers.
class OIDCProviderRegistry {
 public:
  virtual ~OIDCProviderRegistry() = default;
  virtual std::vector<std::string> ActiveProviders() const = 0;
};
// A registry without providers (until the OpenID Connect log-in is configured).
std::shared_ptr<OIDCProviderRegistry> NewEmptyOIDCProviderRegistry();

struct AuthMethodDescription {
  std::string Type;                      // "api", "ldap", "custom_client_rec", "openIDConnect"
  std::optional<nlohmann::json> Params;  // {"oidc_provider_name": ...} for "openIDConnect", else null
};
void to_json(nlohmann::ordered_json& j, const AuthMethodDescription& m);

struct Settings {
  bool ldap_active = false;               // auth_method_ldap_active
  bool custom_client_rec_active = false;  // auth_method_custom_client_rec_active
  bool oidc_active = false;               // auth_method_oidc_active
  bool api_active = true;                 // auth_method_api_active
  std::string default_method = "api";     // default_auth_method
};

class Interface {
 public:
  virtual ~Interface() = default;
  // A fresh list per call: ldap, custom_client_rec, one openIDConnect per provider, then api (also when
  // the list would be empty).
  virtual std::vector<AuthMethodDescription> ActiveAuthMethods() const = 0;
  virtual std::string DefaultAuthMethod() const = 0;
};

// Thrown by NewService: "configured DefaultAuthMethod is not active, please check internal config".
struct InactiveDefaultMethod : std::runtime_error {
  InactiveDefaultMethod()
      : std::runtime_error("configured DefaultAuthMethod is not active, please check internal config") {}
};

std::shared_ptr<Interface> NewService(std::shared_ptr<OIDCProviderRegistry> registry, Settings settings);

}  // namespace manager::internal::services::auth_service
