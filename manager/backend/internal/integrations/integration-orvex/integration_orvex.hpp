#pragma once
// The Orvex CRM integration: an OpenID Connect provider variant whose log-in hook asks the CRM's
// integration service for the user's row filters, replaces the stored ones (user_integrator_filter) and
// gives a user without a role the role "Default"; GetUserRestrictionFilters turns the stored filters into
// the query model's filter group for the data query path.
//
// A failing integration service fails the log-in (a non-2xx answer, an answer without "columns", one
// that is not JSON, or none within 5 s to connect / 10 s in all): restrictions are never lifted by a
// service that did not answer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"

namespace manager::internal::integrations::integration_orvex {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kProviderVariant = "OrvexIntegrationKeycloak";
inline constexpr const char* kEnrichPath = "/integration-kestrovane-service/api/v1/enrich-filters";

struct UserIntegratorFilterColumn {
  std::string Action;
  nlohmann::json FilterValue;
  // {"action", "value"} as UTF-8 bytes.
  std::string to_bytes() const;
  static Result<UserIntegratorFilterColumn> from_bytes(const std::string& bytes);
};

struct UserIntegratorFilter {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  UserIntegratorFilterColumn DatasetFilter;
  std::string ColumnPath;
};

struct Filter {
  std::string action;
  nlohmann::json value;
};

// The body of the request to the integration service.
nlohmann::ordered_json RequestBodyUser(const models::Users& u);

class Remote {
 public:
  virtual ~Remote() = default;
  virtual Result<std::map<std::string, Filter>> FetchUserRestrictions(const Ctx& ctx, const models::Users& user) = 0;
};

struct RemoteSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};
};
// orvex_crm_integration_base_url ("integration_orvex - NewIntegrationRemote Parse failed" when it is not
// an http(s) URL; an empty URL gives a client whose calls fail).
Result<std::shared_ptr<Remote>> NewIntegrationRemote(const std::string& base_url, RemoteSettings s = {});

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status SaveUserFilters(const Ctx& ctx, std::uint64_t user_id, std::vector<UserIntegratorFilter> rows) = 0;
  virtual Result<std::vector<UserIntegratorFilter>> GetUserFilters(const Ctx& ctx, std::uint64_t user_id) = 0;
  // The role "Default" (found by name, else created with its module accesses and rights), under a
  // transaction-wide advisory lock so simultaneous first log-ins make it once.
  virtual Result<std::uint64_t> FindOrCreateDefaultRole(const Ctx& ctx) = 0;
  virtual Status AssignRole(const Ctx& ctx, std::uint64_t role_id, std::uint64_t user_id) = 0;
};
std::shared_ptr<Repository> NewIntegrationRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<Remote> remote);
  // The AND group of the user's stored filters over the dataset's columns (by exact path) and whether it
  // applies (the user has rows). A snapshot without a user id gets no filter.
  Result<std::pair<cache_connector::common::RuleFilter, bool>> GetUserRestrictionFilters(
      const Ctx& ctx, const app_types::type_module::UserAccessInfo& access,
      const std::map<std::uint64_t, models::Column>& columns) const;

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<Remote> remote_;
};

// The provider variant around a plain provider.
services::oidc_service::oidc::ProviderPtr NewKeycloakOrvexProvider(services::oidc_service::oidc::ProviderPtr base,
                                                                   std::shared_ptr<Remote> remote,
                                                                   std::shared_ptr<Repository> repo);

// Registers the variant when the configuration selects it (a failure stops the start), then builds the
// service.
Result<std::shared_ptr<Service>> NewIntegrationService(const Ctx& ctx, services::oidc_service::Registry& registry,
                                                       const services::oidc_service::ProviderConfig& cfg,
                                                       std::shared_ptr<Repository> repo, std::shared_ptr<Remote> remote,
                                                       services::oidc_service::oidc::ProviderSettings base = {});

}  // namespace manager::internal::integrations::integration_orvex
