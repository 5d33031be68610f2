/*
 * Collects or removes column ids in data options by walking the same three places: block columns,
 * sorts and top-level filters. The list methods apply the single-option methods to each element.
 * The rebuilding methods take their arguments by value and edit that copy, so an option passed as
 * an lvalue stays as it was.
 */
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"

#include <algorithm>
#include <utility>

namespace dashboard::internal::services::data_option_service {

namespace {

// Drops the items naming the column; a list left empty becomes null, an absent one stays absent.
template <class T, class Names>
void drop_column(::tools::json::Nullable<std::vector<T>>& list, Names names) {
  if (!list) return;
  std::erase_if(*list, names);
  // Also reached when nothing was dropped, so a list that came in empty leaves as null.
  if (list->empty()) list.set_null();
}

}  // namespace

ColumnSet DataOptionService::ExtractColumnsFromDataOption(const DataOption& option) const {
  ColumnSet out;
  for (const auto& block : option.blocks)
    for (const auto& column : block.columns) out.insert(column.column_id);
  if (option.sort)
    for (const auto& sort : *option.sort) out.insert(sort.column_id);
  // A group filter may carry no column_id, so the optional is tested before it is read.
  if (option.filters)
    for (const auto& filter : *option.filters)
      if (filter.column_id) out.insert(*filter.column_id);
  return out;
}

DatasetColumns DataOptionService::ExtractDatasetColumnsFromDataOptions(const std::vector<DataOption>& options) const {
  DatasetColumns out;
  for (const auto& option : options) {
    auto columns = ExtractColumnsFromDataOption(option);
    // operator[] makes the dataset's entry even for an empty set, and merge adds to what earlier
    // options gave: {1,2} then {3} gives {1,2,3}.
    out[option.dataset_id].merge(columns);
  }
  return out;
}

DataOption DataOptionService::RecreateDataOptionWithoutColumn(DataOption option, std::uint64_t column_id) const {
  for (auto& block : option.blocks)
    std::erase_if(block.columns, [&](const auto& c) { return c.column_id == column_id; });
  drop_column(option.sort, [&](const auto& s) { return s.column_id == column_id; });
  drop_column(option.filters, [&](const auto& f) { return f.column_id && *f.column_id == column_id; });
  return option;
}

std::vector<DataOption> DataOptionService::RecreateDataOptionsWithoutColumn(std::vector<DataOption> options,
                                                                            std::uint64_t column_id) const {
  for (auto& option : options) option = RecreateDataOptionWithoutColumn(std::move(option), column_id);
  return options;
}

}  // namespace dashboard::internal::services::data_option_service
