#pragma once
// Unsaved calculated columns computed on the rows of a data query: the rule builders put each variable's
// aggregated values into the rows under its key; this computes every such column the option shows,
// writes its values under the keys the query gives it and removes the variable values.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "manager/backend/internal/services/calculate-column-service/script.hpp"

namespace manager::internal::services::calculate_column_service {

using ::tools::platform::Ctx;

// The key under which a query result carries a column.
struct ColumnKey {
  std::string Key;
  models::Column Column;
  template <class V>
  void visit(V& v) {
    v("key", Key);
    v("column", Column);
  }
};

// Rows go to datashaper in calls of at most this many.
inline constexpr std::size_t kCalculationChunkRows = 1000;

// The columns computed for option: with method "table" every column of the dataset, else the columns its
// blocks name (ids outside the dataset skipped); each column once, however many blocks name it.
// Each unsaved one among them is computed for every row (a row whose call fails gets null) and written
// under every key that names it; one that no key names is not computed. Then every key holding
// "_calculation_variable_" leaves the rows. A failure ends the operation (the rows are then not to be
// used); the scripts opened are closed on every path.
Status CalculateFromAggrResult(const Ctx& ctx, const ::tools::remote::manager_client::DataOption& option,
                               const models::Dataset& dataset, std::vector<Row>& rows,
                               const std::vector<ColumnKey>& keys,
                               const ::tools::remote::datashaper_client::InterfacePtr& datashaper,
                               const std::shared_ptr<::tools::logging::Logger>& log);

}  // namespace manager::internal::services::calculate_column_service
