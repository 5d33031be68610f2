/*
 * Builds the plain provider from the configuration and keeps providers by name. NewService is the
 * start-up entry: it creates the registry, converts the settings through NewBaseProviderFromConfig
 * and adds the result. A provider that cannot be built does not stop start-up.
 */
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"

#include <fmt/format.h>

namespace manager::internal::services::oidc_service {

::tools::platform::Result<oidc::ProviderPtr> NewBaseProviderFromConfig(const Ctx& ctx, const ProviderConfig& cfg,
                                                                       oidc::ProviderSettings s) {
  // Fields not assigned here, such as the time-outs, keep the values the caller passed in.
  s.issuer = cfg.issuer;
  s.preferred_username_key = cfg.preferred_username_key;
  s.email_key = cfg.email_key;
  s.client_id = cfg.client_id;
  s.client_secret = cfg.client_secret;
  s.redirect_url = cfg.redirect_url;
  s.scopes.clear();
  std::size_t start = 0;
  // "openid email" gives "openid" from 0 to 6, then "email" from 7, where no blank is left and the
  // loop ends. Two blanks in a row give an empty entry, and an empty scope leaves the list empty.
  while (!cfg.scope.empty()) {
    auto blank = cfg.scope.find(' ', start);
    s.scopes.push_back(cfg.scope.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return oidc::NewBaseProvider(ctx, std::move(s));
}

Status Registry::AddProvider(const std::string& name, oidc::ProviderPtr provider) {
  if (providers_.contains(name)) return ::tools::platform::fail("provider with same name already exists");
  providers_.emplace(name, std::move(provider));
  return {};
}

oidc::ProviderPtr Registry::Find(const std::string& name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewService(const Ctx& ctx, const ProviderConfig& cfg,
                                     std::function<void(const std::string&)> error_log, oidc::ProviderSettings base) {
  auto reg = std::make_shared<Registry>();
  // A non-empty provider value names a variant, so the registry is returned empty rather than
  // null.
  if (!cfg.active || !cfg.provider.empty()) return reg;
  auto p = NewBaseProviderFromConfig(ctx, cfg, std::move(base));
  if (!p) {
    if (error_log)
      error_log(fmt::format("oidc_service - NewService NewBaseProviderFromConfig failed: {}", p.error().what()));
    return reg;
  }
  (void)reg->AddProvider(cfg.name, std::move(*p));
  return reg;
}

}  // namespace manager::internal::services::oidc_service
