#include "manager/backend/internal/services/auth-service/auth_service.hpp"

namespace manager::internal::services::auth_service {

namespace {

class EmptyRegistry final : public OIDCProviderRegistry {
 public:
  std::vector<std::string> ActiveProviders() const override { return {}; }
};

class service final : public Interface {
 public:
  service(std::shared_ptr<OIDCProviderRegistry> r, Settings s) : registry_(std::move(r)), s_(std::move(s)) {
    if (!registry_) throw std::runtime_error("OIDCProviderRegistry is nil!");
    for (const auto& m : ActiveAuthMethods()) {
      if (m.Type == s_.default_method) {
        default_ = m.Type;
        return;
      }
    }
    throw InactiveDefaultMethod();
  }

  std::vector<AuthMethodDescription> ActiveAuthMethods() const override {
    std::vector<AuthMethodDescription> out;
    if (s_.ldap_active) out.push_back({"ldap", std::nullopt});
    if (s_.custom_client_rec_active) out.push_back({"custom_client_rec", std::nullopt});
    if (s_.oidc_active) {
      for (const auto& name : registry_->ActiveProviders()) {
        out.push_back({"openIDConnect", nlohmann::json{{"oidc_provider_name", name}}});
      }
    }
    if (s_.api_active || out.empty()) out.push_back({"api", std::nullopt});
    return out;
  }
  std::string DefaultAuthMethod() const override { return default_; }

 private:
  std::shared_ptr<OIDCProviderRegistry> registry_;
  Settings s_;
  std::string default_;
};

}  // namespace

std::shared_ptr<OIDCProviderRegistry> NewEmptyOIDCProviderRegistry() { return std::make_shared<EmptyRegistry>(); }

void to_json(nlohmann::ordered_json& j, const AuthMethodDescription& m) {
  j = nlohmann::ordered_json::object();
  j["type"] = m.Type;
  j["params"] = m.Params ? nlohmann::ordered_json::parse(m.Params->dump()) : nlohmann::ordered_json();
}

std::shared_ptr<Interface> NewService(std::shared_ptr<OIDCProviderRegistry> registry, Settings settings) {
  return std::make_shared<service>(std::move(registry), std::move(settings));
}

}  // namespace manager::internal::services::auth_service
