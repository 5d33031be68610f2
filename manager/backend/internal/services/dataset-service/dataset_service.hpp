#pragma once
// The data query service: answers data requests (one result or one error per data option), counts a
// dataset's rows as one user may see them, and lists the aggregate functions of a dataset's engine.
//
//   auto svc = NewService(deps, settings);
//   auto results = svc->QueryBuild(uc, scheme);          // answer key -> ReturnScheme (with its error)
//   auto meta = svc->CollectMetadata(ctx, user, dataset);
//
// Every option runs on its own: its rules are built for the caller (data restrictions and integration
// filters included), then its count and its rows are read at once on one engine under the option's
// deadline. Leaving the request does not cancel the queries; the deadline does.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"
#include "manager/backend/internal/services/rule-builders/rule_builders.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::services::dataset_service {

using rule_builders::AggregateScheme;
using rule_builders::BuilderHandler;
using rule_builders::ColumnKey;
using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;
using Row = ::cache_connector::common::RowMap;
using UserAccessInfo = ::app_types::type_module::UserAccessInfo;
using UserContext = ::tools::user_context::UserContext;

// The result of one data option.
struct ReturnScheme {
  std::vector<Row> rows;
  // For a "pivot" option: the rows of the cross table (maps "0", "1", ... -> cell), in place of rows.
  std::optional<nlohmann::ordered_json> pivot_rows;
  std::optional<std::int64_t> total;
  std::vector<ColumnKey> columns;
  std::optional<models::Dataset> dataset;
  std::optional<Error> error;  // never written to JSON
};

using Results = std::map<std::string, ReturnScheme>;

// Shapes the grouped rows of a "pivot" option into the rows of its cross table (the pivot view).
class PivotShaper {
 public:
  virtual ~PivotShaper() = default;
  virtual Status Make(const Ctx& ctx, ReturnScheme& result, const BuilderHandler& builder,
                      const ::tools::remote::manager_client::DataOption& option) = 0;
};

// Which datasets a request may read. A request known only through a share link reads the link's datasets.
struct Scope {
  std::optional<std::set<std::uint64_t>> only_datasets;  // nullopt: any the caller's rights admit
};

struct Settings {
  // Bound of one option's count and row query together; past it both are cancelled on the server.
  std::chrono::milliseconds option_deadline{std::chrono::seconds(300)};
};

struct Deps {
  std::shared_ptr<access_rights_service::Service> access_rights;
  std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;
  std::shared_ptr<const integrations::integration_orvex::Service> integration;
  std::shared_ptr<cache_connector_service::Interface> engines;
  std::shared_ptr<PivotShaper> pivot;
  // Unsaved calculated columns are computed here.
  ::tools::remote::datashaper_client::InterfacePtr datashaper;
  std::shared_ptr<::tools::logging::Logger> log;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The names of the aggregate functions of the engine that serves the dataset.
  virtual Result<std::vector<std::string>> AggregateFuncsImplemented(const UserContext& uc, std::uint64_t id) = 0;
  // The dataset's row count as user may see it; a count that cannot be made is logged and gives 0.
  virtual Result<models::DatasetMetadata> CollectMetadata(const Ctx& ctx, const UserAccessInfo& user,
                                                          const models::Dataset& dataset) = 0;
  // One entry per option with a dataset: under its key, else its index.
  virtual Results QueryBuild(const UserContext& uc, const AggregateScheme& scheme, const Scope& scope = {}) = 0;
};

// Each dependency missing stops with "is nil!".
std::shared_ptr<Interface> NewService(Deps deps, Settings settings = {});

}  // namespace manager::internal::services::dataset_service
