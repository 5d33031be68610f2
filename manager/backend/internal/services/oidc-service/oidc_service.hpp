#pragma once
// The registry of OpenID Connect providers known by name: filled once during start-up, before the HTTP
// server accepts requests, and only read afterwards (no lock).
//
//   auto reg = NewService(ctx, cfg, log);          // the plain provider when configured
//   reg->AddProvider("corp", provider);            // a variant registered by its own component
//   auto p = reg->Find("corp");                    // nullptr when unknown

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "manager/backend/internal/services/oidc-service/oidc/provider.hpp"

namespace manager::internal::services::oidc_service {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

// OIDCProviderConfig: the oidc_provider_* settings.
struct ProviderConfig {
  bool active = false;        // auth_method_oidc_active
  std::string provider;       // oidc_provider: "" plain, "OrvexIntegrationKeycloak" the variant, else none
  std::string name;           // oidc_provider_name
  std::string issuer;         // oidc_provider_issuer
  std::string redirect_url;   // oidc_provider_redirect_url
  std::string client_id;      // oidc_provider_client_id
  std::string client_secret;  // oidc_provider_client_secret
  std::string scope;          // oidc_provider_scope (single blanks)
  std::string preferred_username_key, email_key;
};

// NewBaseProviderFromConfig: the scope split at every single blank, then NewBaseProvider.
::tools::platform::Result<oidc::ProviderPtr> NewBaseProviderFromConfig(const Ctx& ctx, const ProviderConfig& cfg,
                                                                       oidc::ProviderSettings base = {});

class Registry {
 public:
  const std::map<std::string, oidc::ProviderPtr>& ActiveProviders() const { return providers_; }
  // "provider with same name already exists" when the name is taken.
  Status AddProvider(const std::string& name, oidc::ProviderPtr provider);
  oidc::ProviderPtr Find(const std::string& name) const;

 private:
  std::map<std::string, oidc::ProviderPtr> providers_;
};

// The registry with the plain provider when the configuration asks for it; a provider that cannot be
// built is logged ("oidc_service - NewService NewBaseProviderFromConfig failed: ...") and left out.
std::shared_ptr<Registry> NewService(const Ctx& ctx, const ProviderConfig& cfg,
                                     std::function<void(const std::string&)> error_log,
                                     oidc::ProviderSettings base = {});

}  // namespace manager::internal::services::oidc_service
