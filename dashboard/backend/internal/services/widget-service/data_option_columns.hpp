#pragma once
// Where a widget's data options name dataset columns: the columns per dataset of a list of options (for
// the column index) and the list rebuilt without one column (when the manager deletes it). Only block
// columns, sorts and top-level filters name columns; nested filters, formulas, values and pivot settings
// are carried over unchanged.
//
//   auto cols = columns->ExtractDatasetColumnsFromDataOptions(options);   // {10: {1, 2, 3}}
//   options = columns->RecreateDataOptionsWithoutColumn(std::move(options), 7);

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/backend/tools/remote/manager-client/records.hpp"

namespace dashboard::internal::services::widget_service {

using ::tools::remote::manager_client::DataOption;
using ColumnSet = std::set<std::uint64_t>;
using DatasetColumns = std::map<std::uint64_t, ColumnSet>;

class DataOptionColumns {
 public:
  virtual ~DataOptionColumns() = default;
  // Every dataset an option names has an entry (possibly empty); options on one dataset give the union.
  virtual DatasetColumns ExtractDatasetColumnsFromDataOptions(const std::vector<DataOption>& options) const = 0;
  // Same length and order; blocks keep their place with the column removed from their lists; sorts and
  // filters lose the entries on the column, and a list left empty becomes absent.
  virtual std::vector<DataOption> RecreateDataOptionsWithoutColumn(std::vector<DataOption> options,
                                                                   std::uint64_t column_id) const = 0;
};

// The widgets' own column handling, used until the shared data-option service is wired in its place.
std::shared_ptr<DataOptionColumns> NewDataOptionColumns();

}  // namespace dashboard::internal::services::widget_service
