/*
 * Builds the cache-store rule for a data option over a single dataset, along with the list that
 * tells which key stands for which column. MakeRules sets up table, filter, sort and paging, then
 * adds the block columns, then the sort columns, and last the whole table if no block column was
 * named. Those steps share the column map, the key counter and the response list, so their order
 * decides both the keys and what a later step finds. GetColumnsByKey has its answer only after
 * MakeRules has run.
 */
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/rule-builders/shared.hpp"

namespace manager::internal::services::rule_builders {

namespace se = ::tools::server_errors;
using ::tools::platform::fail_wrap;

namespace {

// MakeRules rewrites members without a lock, so one builder must not be used by two threads at
// once.
class singleDatasetBuilder final : public BuilderHandler {
 public:
  singleDatasetBuilder(models::Dataset dataset, mc::DataOption option, AggregateScheme query,
                       std::shared_ptr<const filter_builder::FilterBuilder> filters,
                       std::shared_ptr<repository::dataset_repo::Repository> datasets)
      : dataset_(std::move(dataset)),
        option_(std::move(option)),
        query_(std::move(query)),
        filters_(::tools::di::NotNil(std::move(filters))),
        datasets_(::tools::di::NotNil(std::move(datasets))) {}

  // Returns a copy. After a failed MakeRules it may hold the columns handled before the error.
  std::vector<ColumnKey> GetColumnsByKey() const override { return response_; }

  Result<cc::RuleGroup> MakeRules(const Ctx& ctx) override {
    // Clearing all three lets the same builder run again, with keys starting at "1".
    columns_.clear();
    response_.clear();
    keys_ = {};
    // The map must be filled before primary_rule, which resolves the sort columns through it.
    // Should an id occur twice, emplace keeps the first column.
    for (const auto& c : dataset_.Columns) columns_.emplace(c.Base.Id, c);
    const bool table = detail::table_mode(option_);

    auto rule = primary_rule(ctx);
    if (!rule)
      return fail_wrap(rule.error(),
                       "rule_builders singleDatasetBuilder MakeRules primaryCreateRuleWithoutAggregations failed");
    if (auto s = blocks(table, *rule); !s)
      return fail_wrap(s.error(), "rule_builders singleDatasetBuilder MakeRules parseBlocksToRuleColumns failed");
    if (auto s = sorts(table, *rule); !s)
      return fail_wrap(s.error(), "rule_builders singleDatasetBuilder MakeRules parseSortsToRuleColumns failed");
    // A whole table with columns missing would answer as if it were complete: the option fails instead.
    if (auto s = load_table(table, *rule); !s)
      return fail_wrap(s.error(), "rule_builders singleDatasetBuilder MakeRules loadTable failed");
    return cc::RuleGroup{std::move(*rule)};
  }

 private:
  Result<cc::Rule> primary_rule(const Ctx& ctx) {
    // A null pointer tells Make that the option has no filter list; a list that is present but
    // empty still gives a non-null pointer.
    const std::vector<mc::Filter>* client = option_.filters ? &*option_.filters : nullptr;
    auto filters = filters_->Make(ctx, client);
    if (!filters)
      return fail_wrap(filters.error(),
                       "rule_builders singleDatasetBuilder primaryCreateRuleWithoutAggregations Make failed");
    auto table = table_name(ctx);
    if (!table) return std::unexpected(table.error());
    cc::Rule rule;
    rule.TableName = {*table};
    // MakeSort passes over unknown columns in silence, but sorts() later fails on them, so a
    // finished rule has not lost a sort that way.
    if (auto s = MakeSort(option_.sort, columns_)) rule.Sort = std::move(*s);
    rule.Filter = std::move(*filters);
    rule.Limit = detail::default_limit(option_, query_);
    rule.Offset = detail::default_offset(option_, query_);
    return rule;
  }

  // While the dataset loads, the table being filled.
  Result<std::string> table_name(const Ctx& ctx) {
    if (!dataset_.LocalId) return std::unexpected(se::NotFound("Dataset local not found").error());
    auto local = datasets_->GetLocal(ctx, *dataset_.LocalId);
    if (!local) return fail_wrap(local.error(), "rule_builders singleDatasetBuilder getTableName GetLocal failed");
    return dataset_.State == models::DatasetState::Loading ? local->PendingCollectionName : local->CollectionName;
  }

  Status blocks(bool table, cc::Rule& rule) {
    for (const auto& block : option_.blocks)
      for (const auto& entry : block.columns) {
        // An id of 0 is skipped before a key is drawn, so column ids 5, 0, 8 get the keys "1" and
        // "2".
        if (entry.column_id == 0) continue;
        auto it = columns_.find(entry.column_id);
        if (it == columns_.end()) return std::unexpected(se::NotFound("column not found").error());
        const std::string key = keys_.next();
        // The response names the requested column even if it is an unsaved calculated one, whose
        // variables enter the rule under their variable keys instead of this key.
        response_.push_back({key, block.key, it->second});
        KV_CHECK(detail::add_column_for_block(key, columns_, table, rule, block, entry, it->second));
      }
    return {};
  }

  // Runs after blocks so that a column already in the rule can serve the sort. Columns added here
  // stay out of response_, so the caller does not see their keys.
  Status sorts(bool table, cc::Rule& rule) {
    if (!option_.sort) return {};
    for (const auto& sort : *option_.sort) {
      if (sort.column_id == 0) continue;
      auto it = columns_.find(sort.column_id);
      if (it == columns_.end()) return std::unexpected(se::NotFound("column not found").error());
      if (detail::is_unsaved_calculated(it->second))
        return std::unexpected(se::BadRequest("sort by calculation column not allowed").error());
      KV_CHECK(detail::add_sort_column(keys_, table, rule, sort, it->second));
    }
    return {};
  }

  Status load_table(bool table, cc::Rule& rule) {
    // An empty response_ means that blocks() found no column to add, so this test holds only if
    // blocks() has run first.
    if (!table || !response_.empty()) return {};
    rule.Column.push_back({"id", "", ""});
    for (const auto& column : dataset_.Columns) {
      // The counter goes on from the sorts: if one sort column took "1", the table's columns start
      // at "2".
      const std::string key = keys_.next();
      response_.push_back({key, "", column});
      if (auto s = detail::add_column_for_table(key, rule, columns_, column); !s)
        return fail_wrap(s.error(), "rule_builders singleDatasetBuilder loadTable addColumnForTable failed");
    }
    return {};
  }

  models::Dataset dataset_;
  mc::DataOption option_;
  AggregateScheme query_;
  std::shared_ptr<const filter_builder::FilterBuilder> filters_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  // The dataset's columns by id, used to resolve blocks, sorts and the variables of calculated
  // columns.
  Columns columns_;
  // Filled by blocks() or by load_table(), not by both, in the order the keys are drawn.
  std::vector<ColumnKey> response_;
  detail::Keys keys_;
};

}  // namespace

// Both shared pointers must be set, since the constructor passes them through NotNil.
std::unique_ptr<BuilderHandler> NewSingleDatasetBuilder(
    models::Dataset dataset, mc::DataOption option, AggregateScheme query,
    std::shared_ptr<const filter_builder::FilterBuilder> filters,
    std::shared_ptr<repository::dataset_repo::Repository> datasets) {
  return std::make_unique<singleDatasetBuilder>(std::move(dataset), std::move(option), std::move(query),
                                                std::move(filters), std::move(datasets));
}

}  // namespace manager::internal::services::rule_builders
