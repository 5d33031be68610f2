#pragma once
// Data lines: single rows of a local dataset's current cache table, read, added, changed and deleted in
// place (no reload, no audit record, no event; only the dataset's last update time follows a write).
//
//   auto lines = NewDataLineUseCases(deps);                       // every dependency given, else "is nil!"
//   auto line = KV_TRY(lines->Insert(uc, dataset_id, {{"col_0", "x"}}));   // line["id"]: the new row's UUID
//
// Rules:
// - Writes need the role mask 12 and edit access; a read needs read access only, and answers only a row the
//   caller's row restrictions let through (404 "row not found" for any other).
// - A line is a map from cache column name (a column's path, or "id") to value; body keys that are no column
//   path of the dataset are dropped.
// - A joined dataset has no table of its own: 404 "dataset not found"; a line id that is no UUID: 400 "bad id".

#include <cstdint>
#include <memory>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::internal::use_cases::data_line_use_case {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Line = ::cache_connector::common::RowMap;

class Interface {
 public:
  virtual ~Interface() = default;
  // Deleting an id that matches no row succeeds.
  virtual Status Delete(const UserContext& uc, std::uint64_t dataset_id, const std::string& id) = 0;
  // Changes the named columns of the row (a null value clears one); answers the values written.
  virtual Result<Line> Edit(const UserContext& uc, std::uint64_t dataset_id, const std::string& id,
                            const Line& values) = 0;
  virtual Result<Line> Get(const UserContext& uc, std::uint64_t dataset_id, const std::string& id) = 0;
  // The stored line, with its new "id".
  virtual Result<Line> Insert(const UserContext& uc, std::uint64_t dataset_id, const Line& line) = 0;
  virtual Result<std::vector<Line>> InsertMany(const UserContext& uc, std::uint64_t dataset_id,
                                               const std::vector<Line>& lines) = 0;
};

struct Deps {
  std::shared_ptr<services::role_model_service::Service> role_model;
  std::shared_ptr<services::access_rights_service::Service> access;
  // the cache engine of the manager's cache store
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;
  // what the row restrictions of a read need: the restriction rules and the CRM integration
  std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules;
  std::shared_ptr<const integrations::integration_orvex::Service> integration;
  // where a restriction that cannot be applied as stored is reported
  std::shared_ptr<::tools::logging::Logger> log;
};

// Each dependency missing stops with "is nil!".
std::shared_ptr<Interface> NewDataLineUseCases(Deps deps);

}  // namespace manager::internal::use_cases::data_line_use_case
