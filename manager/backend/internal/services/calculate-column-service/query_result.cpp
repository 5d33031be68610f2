/*
 * Goes through the chosen columns, skips those that are not virtual or that no key names, and has
 * one Calculator work out the rest chunk by chunk. The rows are both input and output: variable
 * values are read from them, nested results stay in them, and final values are written under the
 * query's keys. The Calculator lives for the whole call, so a script opened for one column can
 * serve a later one that reads it.
 */
#include "manager/backend/internal/services/calculate-column-service/query_result.hpp"

#include <algorithm>
#include <set>

#include "manager/backend/internal/services/calculate-column-service/calculator.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

using ::tools::platform::fail_wrap;

namespace {

std::vector<const models::Column*> chosen_columns(const ::tools::remote::manager_client::DataOption& option,
                                                  const models::Dataset& dataset) {
  std::vector<const models::Column*> out;
  if (option.method == "table") {
    for (const auto& c : dataset.Columns) out.push_back(&c);
    return out;
  }
  const auto by_id = dataset.GetColumnById();
  // Tracks ids already taken, so the output keeps the order in which the blocks first name each
  // column.
  std::set<std::uint64_t> seen;
  for (const auto& block : option.blocks)
    for (const auto& bc : block.columns) {
      auto it = by_id.find(bc.column_id);
      if (it != by_id.end() && seen.insert(bc.column_id).second) out.push_back(it->second);
    }
  return out;
}

// Every row's value of column, computed in chunks.
Result<std::vector<::cache_connector::common::Value>> prepare_and_calculate(const Ctx& ctx, Calculator& calc,
                                                                            std::vector<Row>& rows,
                                                                            const models::CalculateColumn& column) {
  // Runs before the chunk loop, so scripts are opened even when there are no rows, and a script
  // that cannot be opened fails before any row is moved.
  KV_CHECK(calc.PrepareScriptCascade(ctx, column));
  std::vector<::cache_connector::common::Value> values;
  values.reserve(rows.size());
  // With 2500 rows the chunks are 0 to 1000, 1000 to 2000 and 2000 to 2500, the upper end
  // excluded.
  for (std::size_t from = 0; from < rows.size(); from += kCalculationChunkRows) {
    const std::size_t to = std::min(rows.size(), from + kCalculationChunkRows);
    // The rows are moved out, not copied, so until they are moved back the originals hold nothing
    // usable.
    std::vector<Row> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                           std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
    auto results = calc.CalculateByPythonCascade(ctx, chunk, column);
    // The chunk (with the nested values computed into it) goes back before anything else happens.
    std::move(chunk.begin(), chunk.end(), rows.begin() + static_cast<std::ptrdiff_t>(from));
    // Checked only after the rows are back in place, so an error does not leave the caller with
    // emptied rows.
    if (!results) return std::unexpected(results.error());
    // Exactly one value is added per row: a result list shorter than the chunk is filled up with
    // nulls, which keeps values[j] in step with rows[j].
    for (std::size_t j = 0; j < to - from; ++j)
      values.push_back(j < results->size() ? ResultToValue((*results)[j].result) : ::cache_connector::common::Value());
  }
  return values;
}

}  // namespace

Status CalculateFromAggrResult(const Ctx& ctx, const ::tools::remote::manager_client::DataOption& option,
                               const models::Dataset& dataset, std::vector<Row>& rows,
                               const std::vector<ColumnKey>& keys,
                               const ::tools::remote::datashaper_client::InterfacePtr& datashaper,
                               const std::shared_ptr<::tools::logging::Logger>& log) {
  // The calculator closes its scripts when it goes, past the request's cancellation.
  Calculator calc(dataset, datashaper, log, ctx);
  Status outcome;
  for (const models::Column* column : chosen_columns(option, dataset)) {
    if (!IsVirtualColumn(*column)) continue;
    // Collects the distinct non-empty keys of this column, matched by column id, so a repeated key
    // is written once.
    std::vector<std::string> column_keys;
    for (const auto& k : keys)
      if (k.Column.Base.Id == column->Base.Id && !k.Key.empty() &&
          std::find(column_keys.begin(), column_keys.end(), k.Key) == column_keys.end())
        column_keys.push_back(k.Key);
    if (column_keys.empty()) continue;  // the query does not carry it
    auto values = prepare_and_calculate(ctx, calc, rows, *column->Calculate);
    // The first failure stops the loop; columns already computed keep their values in the rows,
    // and the variable keys are not removed.
    if (!values) {
      outcome = fail_wrap(values.error(),
                          "calculate_column_service service CalculateFromAggrResult calculateIfVirtual failed");
      break;
    }
    for (std::size_t j = 0; j < rows.size(); ++j)
      for (const auto& key : column_keys) rows[j][key] = (*values)[j];
  }
  if (!outcome) return outcome;
  // Removal waits until every column is done, because a later column may read the same variable
  // values as an earlier one.
  for (auto& row : rows)
    std::erase_if(row, [](const auto& kv) { return kv.first.find("_calculation_variable_") != std::string::npos; });
  return {};
}

}  // namespace manager::internal::services::calculate_column_service
