/*
 * Adds externally supplied row restrictions to an OpenID login and later turns them into cache
 * query filters. At login the provider wrapper fetches the user's filters from the remote, stores
 * them through the repository and gives a user without a role the default one. At query time the
 * service reads the stored filters and matches them to the columns by path, without calling the
 * remote. The factory registers the wrapper when the configuration selects it, and the wrapper and
 * the service share one repository.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"

namespace manager::internal::integrations::integration_orvex {

using ::tools::platform::fail_wrap;
namespace oidc = services::oidc_service::oidc;

namespace {

// Wraps another provider: the redirect, token and claim calls go straight to base_, and
// SetAuthenticationDetails is the one step with behaviour of its own. It does not call base_ for
// that step.
class KeycloakOrvexProvider : public oidc::Provider {
 public:
  KeycloakOrvexProvider(oidc::ProviderPtr base, std::shared_ptr<Remote> remote, std::shared_ptr<Repository> repo)
      : base_(std::move(base)), remote_(std::move(remote)), repo_(std::move(repo)) {}

  Result<std::string> AuthorizeRedirect(const ::tools::platform::Ctx& ctx,
                                        cache::openid_state_cache::SessionDataProvider& s) override {
    return base_->AuthorizeRedirect(ctx, s);
  }
  Result<std::pair<oidc::Token, std::string>> FetchTokens(const Ctx& ctx, const std::string& code) override {
    return base_->FetchTokens(ctx, code);
  }
  oidc::CommonClaims GetCommonClaims(const nlohmann::json& claims) const override {
    return base_->GetCommonClaims(claims);
  }
  Result<oidc::IDToken> VerifyIDToken(const Ctx& ctx, const std::string& raw) override {
    return base_->VerifyIDToken(ctx, raw);
  }

  // The fetch comes first, so when the remote fails the stored filters stay untouched and the
  // error goes back to the caller. Filters are saved for every user who gets this far, super users
  // included; only the role step is conditional.
  Status SetAuthenticationDetails(const Ctx& ctx, const oidc::AuthenticationDetails& d) override {
    const char* prefix = "integration_orvex keycloakOrvexCRMOIDCProvider SetAuthenticationDetails";
    auto filters = remote_->FetchUserRestrictions(ctx, d.User);
    if (!filters) return fail_wrap(filters.error(), fmt::format("{} FetchUserRestrictions failed", prefix));
    std::vector<UserIntegratorFilter> rows;
    for (auto& [path, f] : *filters) {
      // The row id 0 is a placeholder: SaveUserFilters does not write it. An empty answer gives no
      // rows, which clears filters stored at an earlier login.
      rows.push_back({0, d.User.Base.Id, UserIntegratorFilterColumn{f.action, f.value}, path});
    }
    if (auto st = repo_->SaveUserFilters(ctx, d.User.Base.Id, std::move(rows)); !st) {
      return fail_wrap(st.error(), fmt::format("{} SaveUserFilters failed", prefix));
    }
    // A role that is already set is kept, and a super user gets none.
    if (d.User.RoleId || d.User.SuperUser) return {};
    auto role = repo_->FindOrCreateDefaultRole(ctx);
    if (!role) return fail_wrap(role.error(), fmt::format("{} setupDefaultRole failed", prefix));
    if (auto st = repo_->AssignRole(ctx, *role, d.User.Base.Id); !st) {
      return fail_wrap(st.error(), fmt::format("{} setupDefaultRole failed", prefix));
    }
    return {};
  }

 private:
  oidc::ProviderPtr base_;
  std::shared_ptr<Remote> remote_;
  std::shared_ptr<Repository> repo_;
};

}  // namespace

oidc::ProviderPtr NewKeycloakOrvexProvider(oidc::ProviderPtr base, std::shared_ptr<Remote> remote,
                                           std::shared_ptr<Repository> repo) {
  return std::make_shared<KeycloakOrvexProvider>(std::move(base), std::move(remote), std::move(repo));
}

// The check reads the member, as the parameter was emptied by the move above it.
Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<Remote> remote)
    : repo_(std::move(repo)), remote_(std::move(remote)) {
  ::tools::di::NotNil(repo_);
}

// Builds an AND group with one child for each match between a stored filter and a column. The flag
// is false when the user has no stored filters at all. With rows for "a" and "b" but only column
// "a" given, the group has one child; with no match the flag is still true and the group has no
// children.
Result<std::pair<cache_connector::common::RuleFilter, bool>> Service::GetUserRestrictionFilters(
    const Ctx& ctx, const app_types::type_module::UserAccessInfo& access,
    const std::map<std::uint64_t, models::Column>& columns) const {
  using cache_connector::common::RuleFilter;
  // A share-link visitor or a module has no user of its own: no stored filter applies.
  if (!access.user_id) return std::pair{RuleFilter{}, false};
  auto rows = repo_->GetUserFilters(ctx, *access.user_id);
  if (!rows)
    return fail_wrap(rows.error(), "integration_orvex service GetUserRestrictionFilters GetUserFilters failed");
  if (rows->empty()) return std::pair{RuleFilter{}, false};
  RuleFilter group;
  group.Logical = "AND";
  for (const auto& row : *rows) {
    // The map is keyed by column id, so the path has to be searched for. There is no break after a
    // match: two columns with the same path add two children with the same name.
    for (const auto& [id, col] : columns) {
      if (col.Path != row.ColumnPath) continue;
      RuleFilter child;
      child.Name = row.ColumnPath;
      child.Action = row.DatasetFilter.Action;
      child.Value = cache_connector::common::value_from_json(row.DatasetFilter.FilterValue);
      group.Child.push_back(std::move(child));
    }
  }
  return std::pair{std::move(group), true};
}

// Always builds the service; the provider is registered only when the configuration is active and
// names this variant. A failure to build or register the provider fails the whole call, so no
// service is returned without its configured login.
Result<std::shared_ptr<Service>> NewIntegrationService(const Ctx& ctx, services::oidc_service::Registry& registry,
                                                       const services::oidc_service::ProviderConfig& cfg,
                                                       std::shared_ptr<Repository> repo, std::shared_ptr<Remote> remote,
                                                       oidc::ProviderSettings base) {
  const char* outer = "integration_orvex - NewIntegrationService initKeycloakOrvexCRMOIDCProvider failed";
  if (cfg.active && cfg.provider == kProviderVariant) {
    auto plain = services::oidc_service::NewBaseProviderFromConfig(ctx, cfg, std::move(base));
    if (!plain) {
      return std::unexpected(
          plain.error()
              .wrap("integration_orvex - initKeycloakOrvexCRMOIDCProvider NewBaseProviderFromConfig failed")
              .wrap(outer));
    }
    // remote and repo are copied here, not moved, because the service below still needs them.
    if (auto st = registry.AddProvider(cfg.name, NewKeycloakOrvexProvider(std::move(*plain), remote, repo)); !st) {
      return std::unexpected(
          st.error().wrap("integration_orvex - initKeycloakOrvexCRMOIDCProvider AddProvider failed").wrap(outer));
    }
  }
  return std::make_shared<Service>(std::move(repo), std::move(remote));
}

}  // namespace manager::internal::integrations::integration_orvex
