#pragma once
// Data options to cache-store rules. A builder is made for one option of one request: MakeRules gives the
// rule group to run, GetColumnsByKey which result key carries which dataset column.
//
//   auto b = NewSingleDatasetBuilder(dataset, option, scheme, filters, datasets);   // "local" datasets
//   auto rules = KV_TRY(b->MakeRules(ctx));
//   for (const auto& k : b->GetColumnsByKey()) ...                                     // "1", "2", ...
//
// Keys run "1", "2", ... in the order columns are made, shared by block, sort and whole-table columns.
// An unsaved calculated column has no column in the cache: its variables are read under their variable
// keys and its values are computed after the query.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

namespace manager::internal::services::rule_builders {

namespace cc = ::cache_connector::common;
namespace mc = ::tools::remote::manager_client;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// One response column: the key its values come back under, the block that asked for it (empty for
// columns of a whole table) and the dataset column.
struct ColumnKey {
  std::string Key;
  std::string BlockKey;
  models::Column Column;
  template <class V>
  void visit(V& v) {
    v("key", Key);
    v("block_key", BlockKey);
    v("column", Column);
  }
};

using AggregateScheme = mc::AggregateScheme;

class BuilderHandler {
 public:
  virtual ~BuilderHandler() = default;
  // The response columns of the last MakeRules (empty before).
  virtual std::vector<ColumnKey> GetColumnsByKey() const = 0;
  virtual Result<cc::RuleGroup> MakeRules(const Ctx& ctx) = 0;
};

using Columns = std::map<std::uint64_t, models::Column>;

// One RuleSort per sort whose column is among columns ("ASC" in any case ascending, anything else
// descending); nullopt without a sort list.
std::optional<std::vector<cc::RuleSort>> MakeSort(const std::optional<std::vector<mc::AggregationSort>>& sorts,
                                                  const Columns& columns);

// dataset: with its columns in column order, each with its calculated record and variables. The filter
// builder is the option's (one per dataset and caller). Each dependency missing stops with "is nil!".
std::unique_ptr<BuilderHandler> NewSingleDatasetBuilder(models::Dataset dataset, mc::DataOption option,
                                                        AggregateScheme query,
                                                        std::shared_ptr<const filter_builder::FilterBuilder> filters,
                                                        std::shared_ptr<repository::dataset_repo::Repository> datasets);
// A "joined" dataset: one rule per join, the main table first. A dataset without joins is refused (400).
std::unique_ptr<BuilderHandler> NewJoinDatasetBuilder(models::Dataset dataset, mc::DataOption option,
                                                      AggregateScheme query,
                                                      std::shared_ptr<const filter_builder::FilterBuilder> filters,
                                                      std::shared_ptr<repository::dataset_repo::Repository> datasets);

}  // namespace manager::internal::services::rule_builders
