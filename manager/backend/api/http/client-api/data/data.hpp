#pragma once
// The data routes: POST /data/dataset (one result or error record per option, 207), POST /data/export
// (an export record and, for "csv", the CSV files in the background) and
// GET /data/aggregate-funcs-implemented/:dataset_id.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"
#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

namespace manager::api::http::client_api::data {

namespace ds = ::manager::internal::services::dataset_service;

// A row value as the answers write it: a date-time instant as RFC 3339 in UTC ("2021-03-04T05:06:07.5Z",
// trailing fraction zeros dropped), anything else in its JSON form.
nlohmann::ordered_json RowValueJson(const ::cache_connector::common::Value& v);
// The answer of one successful option ("rows" always present).
nlohmann::ordered_json ResponseDatasetDataFromAggregationResult(const ds::ReturnScheme& result);
// The error record of a failed option. A failure that is no ServiceError shows its chain with the secrets
// of connection strings hidden.
nlohmann::ordered_json OptionError(const ::tools::platform::Error& err);
// The whole 207 answer.
nlohmann::ordered_json DatasetAnswer(const ds::Results& results);

class Handler {
 public:
  // Each dependency missing stops with "is nil!".
  Handler(std::shared_ptr<::manager::internal::use_cases::data_use_case::Interface> use_case,
          std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<ds::Interface> queries,
          std::shared_ptr<::manager::internal::repository::shared_repo::Repository> links,
          std::shared_ptr<::tools::logging::Logger> log);

  void Dataset(::tools::http::Context& c) const;
  void Export(::tools::http::Context& c) const;
  void AggregateFuncsImplemented(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::manager::internal::use_cases::data_use_case::Interface> use_case_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<ds::Interface> queries_;
  // The share-link visitor's scope, or the error answered (written already) when it cannot be read.
  bool scope_of(::tools::http::Context& c, ds::Scope& scope) const;

  std::shared_ptr<::manager::internal::repository::shared_repo::Repository> links_;
  std::shared_ptr<::tools::logging::Logger> log_;
};

}  // namespace manager::api::http::client_api::data
