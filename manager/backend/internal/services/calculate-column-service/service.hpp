#pragma once
// The calculated-column service: unsaved columns on query results, saved columns computed into the
// dataset's table in the background, the preview of a column on one page of rows, and the checks a column
// passes before it is stored. Built once by the composition root and shared by every task.
//
//   auto svc = NewService(datasets, browsers, datashaper, engines, columns, log);
//   KV_CHECK(svc->CalculateAndSaveLocal(ctx, dataset, column));  // returns once the computation started
//   svc->Shutdown();                                              // computations still running are stopped
//
// Saved computations of one dataset are counted: the first sets state 0 (unless a load already did), and
// only the last to end sets state 1 again, and only when a computation, not a load, set 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"
#include "manager/backend/internal/services/calculate-column-service/checks.hpp"
#include "manager/backend/internal/services/calculate-column-service/query_result.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::services::calculate_column_service {

// One preview page: the columns shown (the result, then each variable's source column under its order),
// the rows, the number of all rows and the first row error of the page.
struct PaginationResult {
  std::vector<ColumnKey> Columns;
  std::vector<Row> Rows;
  std::optional<std::int64_t> Total;
  std::string ErrorMessage;
};

// JSON form: columns, rows (left out when empty), total (left out when absent), error_message.
nlohmann::json PaginationResultJson(const PaginationResult& page);

class Interface {
 public:
  virtual ~Interface() = default;
  // Starts computing the saved column over the dataset's current table; fails only when the start failed
  // (state 0 could not be set, the task could not be queued). The outcome shows as the dataset's state,
  // the column's error text and the log.
  virtual Status CalculateAndSaveLocal(const Ctx& ctx, const models::Dataset& dataset,
                                       const models::Column& column) = 0;
  // See the free function of the same name.
  virtual Status CalculateFromAggrResult(const Ctx& ctx, const ::tools::remote::manager_client::DataOption& option,
                                         const models::Dataset& dataset, std::vector<Row>& rows,
                                         const std::vector<ColumnKey>& keys) = 0;
  // One page (limit rows from offset, by id) of column computed on the dataset's rows.
  virtual Result<PaginationResult> CalculatePreview(const Ctx& ctx, const models::Dataset& dataset,
                                                    const models::Column& column, std::int64_t limit,
                                                    std::int64_t offset) = 0;
  // Asks datashaper whether the script opens; its refusal is stored as calculate's error (no failure), an
  // accepted script clears it. Datashaper unreachable: the failure (502), the error text empty.
  virtual Status ValidateScript(const Ctx& ctx, models::CalculateColumn& calculate) = 0;
  // See checks.hpp.
  virtual Status ValidateCycleReferences(const std::vector<Variable>& variables, std::uint64_t column_id,
                                         const models::Dataset& dataset) = 0;
  // Stops the computations still running (their datasets stay in state 0 until the next start repairs
  // them) and joins the task threads.
  virtual void Shutdown() = 0;
  // Saved computations queued or running (for tests and shut-down logs).
  virtual std::size_t Running() const = 0;
};

struct Settings {
  std::size_t threads = 4;  // computations that run at one time; more wait in the queue
};

// Stops with "is nil!" when a collaborator is missing.
std::shared_ptr<Interface> NewService(std::shared_ptr<repository::dataset_repo::LoadRepository> datasets,
                                      std::shared_ptr<websocket_service::Interface> browsers,
                                      ::tools::remote::datashaper_client::InterfacePtr datashaper,
                                      std::shared_ptr<cache_connector_service::Interface> engines,
                                      std::shared_ptr<repository::column_repo::Repository> columns,
                                      std::shared_ptr<::tools::logging::Logger> log, Settings settings = {});

}  // namespace manager::internal::services::calculate_column_service
