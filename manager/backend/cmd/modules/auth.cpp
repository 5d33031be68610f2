/*
 * Assembles the log-in side of the manager: Redis-backed caches first, then the use cases on top
 * of them, then the HTTP handlers that call those. The constructor does all the work in a fixed
 * order, since later blocks take pointers that earlier ones have set, and routes() afterwards
 * binds the finished handlers to their paths. One failure limiter is shared by the password,
 * external and built-in OpenID handlers. Settings that cannot work are reported through
 * core.log.fatal, and the code after such a call relies on it not returning.
 */
#include "manager/backend/cmd/modules/auth.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/config/version.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/app/app.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"
#include "manager/backend/api/http/client-api/openid/openid.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/cache/openid-cache/openid_cache.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/services/auth-service/auth_service.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"
#include "manager/backend/internal/use-cases/openid-use-case/openid_use_case.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

namespace {
// The names of the configured OpenID Connect providers, as application info lists them.
class OidcProviderNames final : public internal::services::auth_service::OIDCProviderRegistry {
 public:
  explicit OidcProviderNames(std::shared_ptr<internal::services::oidc_service::Registry> r) : r_(std::move(r)) {}
  // Asks the registry on each call instead of keeping a copy, so the answer follows its present
  // state. Without a registry the list is empty.
  std::vector<std::string> ActiveProviders() const override {
    std::vector<std::string> names;
    if (r_) {
      for (const auto& [name, provider] : r_->ActiveProviders()) names.push_back(name);
    }
    return names;
  }

 private:
  std::shared_ptr<internal::services::oidc_service::Registry> r_;
};
}  // namespace

// The order of the blocks matters: reset_codes_ and login_limit are copied into handlers built
// further down, and oidc_providers_ must be set before OidcProviderNames wraps it. Wrapped
// earlier, the pointer would be null and application info would list no provider for the whole
// run.
Auth::Auth(Core& core, Replication& replication, Users& users) {
  auto& cfg = core.cfg;
  reset_codes_ = internal::cache::reset_token_cache::NewCache(core.redis_db);
  // Each of the three has to be at least 1; the test comes before the limiter is built from them.
  if (cfg.login_max_failures_per_user <= 0 || cfg.login_max_failures_per_client <= 0 ||
      cfg.login_failure_window_seconds <= 0) {
    core.log.fatal(
        "di - provideLoginLimit login_max_failures_per_user, login_max_failures_per_client and "
        "login_failure_window_seconds must be positive");
  }
  // The callback holds its own copy of the audit pointer because it is called long after this
  // constructor has returned.
  login_limit = internal::cache::login_limit_cache::NewCache(
      core.redis_db,
      {cfg.login_max_failures_per_user, cfg.login_max_failures_per_client,
       std::chrono::seconds(cfg.login_failure_window_seconds)},
      [audit = core.audit](const Ctx& ctx, std::string_view method, const std::string& name,
                           const std::string& client) {
        // A refusal brings only the name that was typed, not a user record, hence the fixed user
        // id 0.
        audit->Write(
            ctx, "LoginRefused",
            {{"auth_backend", std::string(method)}, {"client", client}, {"reason", "too many failed attempts"}},
            {{"userLogin", name}, {"userID", std::uint64_t{0}}});
      });

  // Passwords, sessions, reset.
  {
    // This test also covers the external log-ins below, which use session_expire_seconds without
    // checking it again.
    if (cfg.session_expire_seconds <= 0 || cfg.session_remember_expire_seconds <= 0) {
      core.log.fatal(
          "di - provideAuthUseCase session_expire_seconds and session_remember_expire_seconds must be positive");
    }
    namespace auc = internal::use_cases::auth_use_cases;
    // Both settings are in seconds: 28800 gives a session of eight hours.
    auc::Settings us;
    us.session_lifetime = std::chrono::seconds(cfg.session_expire_seconds);
    us.remember_lifetime = std::chrono::seconds(cfg.session_remember_expire_seconds);
    use_case_ =
        auc::NewUseCase(auc::Deps{{core.jwt, core.sessions}, core.users_repo, core.extractor, reset_codes_}, us);
    ah::client_api::auth::Settings s;
    s.api_method_active = cfg.auth_method_api_active;
    // Adds the user's login and id to whatever action and parameters the handler reports, so the
    // handler itself needs no access to the audit log.
    auto audit = [log = core.audit](const Ctx& ctx, const std::string& action,
                                    const std::vector<::tools::logging::user_logger::AuditParam>& params,
                                    const internal::models::Users& u) {
      log->Write(ctx, action, params, {{"userLogin", u.Username}, {"userID", u.Base.Id}});
    };
    // Copied into a local so that the lambda below holds the pointer itself and does not refer to
    // the users parameter after the constructor ends.
    auto user_cases = users.use_cases;
    auth_ = std::make_unique<ah::client_api::auth::Handler>(
        ah::client_api::auth::Deps{core.rest, use_case_, core.jwt, core.users_repo, audit,
                                   [user_cases](const Ctx& c, std::uint64_t id) { return user_cases->Get(c, id); },
                                   login_limit},
        s);
  }

  // External log-ins: directory, trusted header, OpenID Connect.
  {
    namespace auc = internal::use_cases::auth_use_cases;
    // Only the ordinary session lifetime is passed on here; the longer "remember" lifetime goes to
    // the password use case alone.
    auc::ExternalSettings es;
    es.session_lifetime = std::chrono::seconds(cfg.session_expire_seconds);
    es.ldap.server = cfg.active_directory_server;
    es.ldap.port = cfg.active_directory_port;
    es.ldap.base_dn = cfg.active_directory_base_dn;
    es.ldap.ca_file = cfg.active_directory_ca_file;
    // Parsed whether or not the directory log-in is active, so an unknown transport name stops the
    // start even when auth_method_ldap_active is false.
    auto transport = auc::ParseLdapTransport(cfg.active_directory_tls);
    if (!transport) core.log.fatal("di - provideAuthUseCase " + transport.error().what());
    es.ldap.transport = *transport;
    if (es.ldap.transport == auc::LdapTransport::Plain) {
      core.log.warn("di - provideAuthUseCase active_directory_tls is none: directory passwords travel in clear");
    }
    // The OpenID Connect registry (a provider whose discovery fails is logged and left out).
    oidc_state_ = internal::cache::openid_state_cache::NewCache(core.redis_db, core.log.warn_sink());
    {
      const auto& o = cfg.oidc;
      // The same record goes to the registry and to the integration service below, so both see
      // identical provider settings. Designated initializers must keep the declaration order of
      // the members, or the code does not compile.
      internal::services::oidc_service::ProviderConfig pc{
          .active = o.auth_method_oidc_active,
          .provider = o.oidc_provider,
          .name = o.oidc_provider_name,
          .issuer = o.oidc_provider_issuer,
          .redirect_url = o.oidc_provider_redirect_url,
          .client_id = o.oidc_provider_client_id,
          .client_secret = o.oidc_provider_client_secret,
          .scope = o.oidc_provider_scope,
          .preferred_username_key = o.oidc_provider_claims_preferred_username_key,
          .email_key = o.oidc_provider_claims_email_key};
      oidc_providers_ = internal::services::oidc_service::NewService(Ctx(), pc, core.log.error_sink());
      // The Orvex integration, always built (its filters apply whatever the provider); the variant's
      // provider is registered here, and one that cannot be discovered stops the start.
      namespace orvex = internal::integrations::integration_orvex;
      auto remote = orvex::NewIntegrationRemote(cfg.orvex_crm_integration_base_url);
      if (!remote) core.log.fatal("di - NewIntegrationRemote " + remote.error().what());
      // Takes the registry by dereference, so oidc_providers_ has to be built first; it also needs
      // the remote that was checked just above.
      auto service =
          orvex::NewIntegrationService(Ctx(), *oidc_providers_, pc, orvex::NewIntegrationRepo(core.extractor), *remote);
      if (!service) core.log.fatal("cmd - Run Invoke failed: " + service.error().what());
      orvex_ = *service;
    }
    // Gathers shared pointers and log sinks for the external use case; ed is moved from when that
    // is built, so nothing may read it afterwards.
    auc::ExternalDeps ed;
    ed.oidc = oidc_providers_;
    ed.oidc_state = oidc_state_;
    ed.injector = core.injector;
    ed.users = core.users_repo;
    ed.users_producer = replication.users_producer;
    ed.jwt = core.jwt;
    ed.sessions = core.sessions;
    ed.error_log = core.log.error_sink();
    ed.warn_log = core.log.warn_sink();
    external_login_ = std::make_shared<auc::ExternalUseCase>(std::move(ed), es);

    ah::client_api::auth::ExternalHandlerSettings hs;
    hs.ldap_active = cfg.auth_method_ldap_active;
    hs.custom_client_rec_active = cfg.auth_method_custom_client_rec_active;
    hs.custom_client_rec_header = cfg.custom_auth_client_rec_header_key;
    // The setting is split into entries and then parsed as addresses or CIDR ranges. An entry that
    // cannot be parsed stops the start; with an empty list the trusted-header log-in refuses every
    // request.
    auto senders = ::tools::http::TrustedProxies::parse(
        ah::client_api::auth::SplitList(cfg.custom_auth_client_rec_allowed_senders));
    if (!senders)
      core.log.fatal("di - provideAuthHandler custom_auth_client_rec_allowed_senders: " + senders.error().what());
    hs.allowed_senders = std::move(*senders);
    // Has to be set before hs is moved into the handler below.
    hs.login_limit = login_limit;
    external_auth_ = std::make_unique<ah::client_api::auth::ExternalHandler>(
        core.rest, external_login_, std::move(hs),
        [audit = core.audit](const Ctx& c, const std::string& login, std::uint64_t id,
                             const std::vector<std::pair<std::string, std::string>>& params) {
          // Converts the handler's plain name and value pairs into the audit log's own parameter
          // type.
          std::vector<::tools::logging::user_logger::AuditParam> ap;
          for (const auto& [n, v] : params) ap.push_back({n, v});
          audit->Write(c, "Login", ap, {{"userLogin", login}, {"userID", id}});
        });
  }

  // Log-in methods: an inactive default method stops the start.
  {
    namespace as = internal::services::auth_service;
    oidc_registry_ = std::make_shared<OidcProviderNames>(oidc_providers_);
    // NewService reports a bad choice by throwing, and the catch turns that into a fatal line.
    // With the directory log-in as default_auth_method and auth_method_ldap_active false, for
    // example, the start ends here.
    try {
      auth_methods_ = as::NewService(
          oidc_registry_,
          as::Settings{cfg.auth_method_ldap_active, cfg.auth_method_custom_client_rec_active,
                       cfg.oidc.auth_method_oidc_active, cfg.auth_method_api_active, cfg.default_auth_method});
    } catch (const std::exception& e) {
      core.log.fatal(e.what());
    }
    // Takes auth_methods_, so it must come after the block above has filled it.
    app_info_ = std::make_unique<ah::client_api::app::Handler>(
        core.rest, ah::client_api::app::NewTableRoleReader(core.extractor), core.role_model, auth_methods_,
        ah::client_api::app::Settings{manager::config::kBuildVersion, cfg.application_mode_beta});
  }

  // The built-in OpenID provider: flows in redis_db, ID tokens signed with the client's secret.
  openid_cache_ = internal::cache::openid_cache::NewCache(core.redis_db);
  // The use case and the handler below get the same cache and the same client id and secret; they
  // have to agree, because both take part in one flow.
  openid_use_case_ = std::make_shared<internal::use_cases::openid_use_case::UseCase>(
      openid_cache_, core.users_repo,
      internal::use_cases::openid_use_case::Settings{cfg.openid_client_id, cfg.openid_client_secret});
  // Passing login_limit here makes failures at this log-in count in the same limiter as those of
  // the other handlers.
  openid_ = std::make_unique<ah::client_api::openid::Handler>(
      openid_use_case_, core.rest, core.authentication, openid_cache_,
      ah::client_api::openid::Settings{cfg.openid_client_id, cfg.openid_client_secret,
                                       ah::client_api::auth::SplitList(cfg.openid_redirect_uris),
                                       cfg.openid_external_url, login_limit},
      [audit = core.audit](const Ctx& c, const std::string& login, std::uint64_t id) {
        audit->Write(c, "Login", {{"auth_backend", "openID"}}, {{"userLogin", login}, {"userID", id}});
      },
      core.log.error_sink());
}

// Destroying the unique_ptr members needs complete handler types, which the includes above
// provide.
Auth::~Auth() = default;

// Joins the routes of all four handlers into one list. They are bound to objects this class owns,
// so Auth must outlive the server that uses them.
std::vector<ah::Route> Auth::routes() {
  return join(ah::bind(*auth_, ah::auth_routes()), ah::bind(*external_auth_, ah::external_auth_routes()),
              ah::bind(*app_info_, ah::app_routes()), ah::bind(*openid_, ah::openid_routes()));
}

}  // namespace manager::cmd::modules
