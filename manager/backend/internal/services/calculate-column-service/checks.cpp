/*
 * Walks depth first from a column's variables through the calculated columns they read, carrying
 * the chain of column ids that led to the current point. A source the dataset lacks or one already
 * on that chain ends the walk with an error, which gains one wrapping message per level on its way
 * out. The chain begins with the column being checked, so a route back to it is caught at any
 * depth.
 */
#include "manager/backend/internal/services/calculate-column-service/checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::services::calculate_column_service {

namespace se = ::tools::server_errors;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

namespace {

std::vector<Variable> models_to_variables(const std::vector<models::CalculateColumnVariable>& stored) {
  std::vector<Variable> out;
  // A variable without a source column becomes id 0 here, and the walk then looks that id up like
  // any other.
  for (const auto& v : stored) out.push_back({v.VariableColumnId.value_or(0), v.AggregationFunc, v.Name});
  return out;
}

Status validate(const std::vector<Variable>& variables,
                const std::unordered_map<std::uint64_t, const models::Column*>& by_id,
                std::vector<std::uint64_t>& path) {
  for (const auto& v : variables) {
    auto it = by_id.find(v.VariableColumnId);
    if (it == by_id.end())
      return std::unexpected(
          se::BadRequest(fmt::format("variable column not found in dataset id: {}", v.VariableColumnId)).error());
    const models::Column& source = *it->second;
    if (std::find(path.begin(), path.end(), source.Base.Id) != path.end())
      return std::unexpected(
          se::BadRequest(
              fmt::format("reference cycle not allowed. other column alredy references on column {}", source.Base.Id))
              .error());
    // A column with no calculation has nothing below it, so the chain ends here.
    if (!source.Calculate) continue;
    path.push_back(source.Base.Id);
    auto below = validate(models_to_variables(source.Calculate->Variables), by_id, path);
    // The id leaves the chain once its branch is done. If A reads B and C and both read D, D is on
    // the chain twice in turn but never at once, so it passes.
    path.pop_back();
    if (!below) return fail_wrap(below.error(), "calculate_column_service service validateCycleReferences failed");
  }
  return {};
}

}  // namespace

Status ValidateCycleReferences(const std::vector<Variable>& variables, std::uint64_t column_id,
                               const models::Dataset& dataset) {
  std::vector<std::uint64_t> path{column_id};
  return validate(variables, dataset.GetColumnById(), path);
}

}  // namespace manager::internal::services::calculate_column_service
