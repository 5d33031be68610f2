#pragma once
// Where a data option names dataset columns: the column ids of one option, the column ids per dataset of a
// list of options, and the same options rebuilt without one column. No state, no storage.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "common/backend/tools/remote/manager-client/records.hpp"

namespace dashboard::internal::services::data_option_service {

using DataOption = ::tools::remote::manager_client::DataOption;
using ColumnSet = std::set<std::uint64_t>;
using DatasetColumns = std::map<std::uint64_t, ColumnSet>;

class DataOptionService {
 public:
  // Block columns, sorts and top-level filters; nested filters, formulas and values are not read.
  ColumnSet ExtractColumnsFromDataOption(const DataOption& option) const;
  // Every dataset an option names has an entry, possibly empty; options on one dataset add up.
  DatasetColumns ExtractDatasetColumnsFromDataOptions(const std::vector<DataOption>& options) const;
  // The option without the column: blocks keep their place (a block may end with no columns), a sort or
  // filter list left empty becomes null, an absent one stays absent, everything else is taken over.
  DataOption RecreateDataOptionWithoutColumn(DataOption option, std::uint64_t column_id) const;
  std::vector<DataOption> RecreateDataOptionsWithoutColumn(std::vector<DataOption> options,
                                                           std::uint64_t column_id) const;
};

inline DataOptionService NewDataOptionService() { return DataOptionService(); }

}  // namespace dashboard::internal::services::data_option_service
