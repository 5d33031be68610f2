/*
 * Builds the query rules for a dataset made of several joined tables: one rule per join, with the
 * main table first. MakeRules loads the joins and their columns, sorts the client's filters by
 * owning join, then fills each rule with its table, filters, sorts, join keys and block columns.
 * The system filters are added once, to the main rule. When no block column was placed, the
 * dataset's own columns are loaded instead. Keys handed out on the way are recorded together with
 * their columns, and GetColumnsByKey returns that record afterwards.
 */
#include <algorithm>
#include <set>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/rule-builders/shared.hpp"

namespace manager::internal::services::rule_builders {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

namespace {

// Every dataset column a filter names, its children's included.
void named_columns(const mc::Filter& f, std::set<std::uint64_t>& out) {
  // A filter may have children without naming a column itself. The set counts a column once,
  // however often it is named.
  if (f.column_id) out.insert(*f.column_id);
  for (const auto& c : f.child) named_columns(c, out);
}

// Keeps the state of the current call in its members, so one instance cannot run two MakeRules
// calls at the same time.
class joinDatasetBuilder final : public BuilderHandler {
 public:
  joinDatasetBuilder(models::Dataset dataset, mc::DataOption option, AggregateScheme query,
                     std::shared_ptr<const filter_builder::FilterBuilder> filters,
                     std::shared_ptr<repository::dataset_repo::Repository> datasets)
      : dataset_(std::move(dataset)),
        option_(std::move(option)),
        query_(std::move(query)),
        filters_(::tools::di::NotNil(std::move(filters))),
        datasets_(::tools::di::NotNil(std::move(datasets))) {}

  // Empty until MakeRules has run; afterwards it holds the columns of the latest call, in the
  // order their keys were given out.
  std::vector<ColumnKey> GetColumnsByKey() const override { return response_; }

  Result<cc::RuleGroup> MakeRules(const Ctx& ctx) override {
    // Starts the record and the key sequence afresh, so a second call on the same builder does not
    // carry over entries. A leftover entry would also make load_table skip its work.
    response_.clear();
    keys_ = {};
    if (auto s = prepare(ctx); !s)
      return fail_wrap(s.error(), "rule_builders joinDatasetBuilder MakeRules prepare failed");
    // Past this check there is at least one rule, which the later uses of group.front() rely on.
    if (joins_.empty()) return std::unexpected(se::BadRequest("joined dataset has no tables").error());
    auto client = client_filters_by_join();
    if (!client) return std::unexpected(client.error());
    const bool table = detail::table_mode(option_);
    // The restriction and integration filters once for the whole query, each condition on the table owning
    // its column; they go with the main table's rule, where the joined tables are in scope as well.
    filter_builder::ColumnTables tables;
    // Uses the same table_of as the rules do, so a system condition names its table exactly as
    // that table's rule does.
    for (const auto& join : joins_) {
      auto own = join_columns_.find(join.Id);
      if (own == join_columns_.end()) continue;
      for (const auto& [id, _] : own->second) tables.emplace(id, table_of(join));
    }
    auto system = filters_->System(ctx, &tables);
    if (!system) return fail_wrap(system.error(), "rule_builders joinDatasetBuilder MakeRules System failed");

    cc::RuleGroup group;
    for (const auto& join : joins_) {
      // The lookup yields an empty list for a join without client filters, also when the client
      // sent none and the map is empty.
      auto rule = primary_rule(join, (*client)[join.Id]);
      if (!rule)
        return fail_wrap(rule.error(),
                         "rule_builders joinDatasetBuilder MakeRules primaryCreateRuleWithoutAggregations failed");
      if (auto s = blocks(table, join, *rule); !s)
        return fail_wrap(s.error(), "rule_builders joinDatasetBuilder MakeRules parseBlocksToRuleColumns failed");
      if (auto s = sorts(table, join, *rule); !s)
        return fail_wrap(s.error(), "rule_builders joinDatasetBuilder MakeRules parseSortsToRuleColumns failed");
      // Rules are added in the order of joins_, so group[i] belongs to joins_[i]; rule_of depends
      // on this pairing.
      group.push_back(std::move(*rule));
    }
    auto& main = group.front().Filter;
    // Puts the system filters ahead of any client filter already in the main rule.
    main.insert(main.begin(), std::make_move_iterator(system->begin()), std::make_move_iterator(system->end()));
    // Has to come after the loop, since it looks at response_ to see whether blocks placed any
    // column.
    if (auto s = load_table(group); !s)
      return fail_wrap(s.error(), "rule_builders joinDatasetBuilder MakeRules loadTable failed");
    return group;
  }

 private:
  Status prepare(const Ctx& ctx) {
    columns_.clear();
    join_columns_.clear();
    // Needed before the join columns are read below, because those are matched against this index.
    for (const auto& c : dataset_.Columns) columns_.emplace(c.Base.Id, c);
    auto joins = datasets_->ListJoin(ctx, dataset_.Base.Id);
    if (!joins) return fail_wrap(joins.error(), "rule_builders joinDatasetBuilder prepare ListJoin failed");
    // The main table (no join type) first; the others keep their order.
    std::stable_sort(joins->begin(), joins->end(), [](const models::DatasetJoin& a, const models::DatasetJoin& b) {
      return !a.JoinType && b.JoinType;
    });
    // Stored after sorting: the first rule is treated as the main table's from here on.
    joins_ = std::move(*joins);
    std::vector<std::uint64_t> ids;
    for (const auto& j : joins_) ids.push_back(j.Id);
    auto join_columns = datasets_->ListDatasetJoinColumn(ctx, ids);
    if (!join_columns)
      return fail_wrap(join_columns.error(), "rule_builders joinDatasetBuilder prepare ListDatasetJoinColumn failed");
    for (const auto& jc : *join_columns) {
      auto it = columns_.find(jc.ColumnId);
      // Skips entries without a column id and those whose column is not in the dataset, so every
      // column in join_columns_ is also in columns_.
      if (jc.ColumnId == 0 || it == columns_.end()) continue;
      join_columns_[jc.DatasetJoinId].emplace(jc.ColumnId, it->second);
    }
    return {};
  }

  // A join without columns has no entry in the map and holds nothing.
  bool in_join(std::uint64_t join_id, std::uint64_t column_id) const {
    auto it = join_columns_.find(join_id);
    return it != join_columns_.end() && it->second.contains(column_id);
  }

  // The client's top-level filters of each join: a filter on one column goes to that column's join; a group
  // to the join owning every column it names (a group across joins cannot be one table's condition: 400).
  // Filters on columns of no join fall away, as filters on unknown columns do.
  Result<std::map<std::uint64_t, std::vector<mc::Filter>>> client_filters_by_join() const {
    std::map<std::uint64_t, std::vector<mc::Filter>> out;
    // Without client filters the map stays empty; with them, every join gets an entry, possibly an
    // empty one.
    if (!option_.filters) return out;
    for (const auto& j : joins_) out[j.Id];
    for (const auto& f : *option_.filters) {
      std::set<std::uint64_t> named;
      named_columns(f, named);
      // Unknown columns do not influence the choice of join. A group on columns 5 and 99, where 99
      // is unknown, is placed by column 5 alone and passed on unchanged.
      std::erase_if(named, [&](std::uint64_t id) { return !columns_.contains(id); });
      if (named.empty()) continue;
      const models::DatasetJoin* owner = nullptr;
      // The first join holding all the named columns takes the filter, so a column present in two
      // joins is not filtered twice.
      for (const auto& j : joins_)
        if (std::all_of(named.begin(), named.end(), [&](std::uint64_t id) { return in_join(j.Id, id); })) {
          owner = &j;
          break;
        }
      if (!owner) {
        // Say join 1 holds columns 5 and 6 and join 2 holds 7. A group on 5 and 6 goes to join 1
        // and a group on 5 and 7 is refused here, while a childless filter on a column of no join
        // is dropped.
        if (f.child.empty()) continue;
        return std::unexpected(se::BadRequest("filter group spans joined tables").error());
      }
      out[owner->Id].push_back(f);
    }
    return out;
  }

  // The table of a join as its rule names it.
  static std::vector<std::string> table_of(const models::DatasetJoin& join) {
    // The collection name from the metadata wins over scheme and name; a scheme adds a leading
    // part to the table path.
    if (!join.Metadata.CurrentCollection.empty()) return {join.Metadata.CurrentCollection};
    if (join.Scheme) return {*join.Scheme, join.Name};
    return {join.Name};
  }

  Result<cc::Rule> primary_rule(const models::DatasetJoin& join, const std::vector<mc::Filter>& client) {
    // Null tells the filter builder that the client sent no filters at all; an empty list means
    // that some were sent but none belongs to this join.
    auto filters = filters_->Client(option_.filters ? &client : nullptr);
    if (!filters)
      return fail_wrap(filters.error(),
                       "rule_builders joinDatasetBuilder primaryCreateRuleWithoutAggregations Client failed");
    cc::Rule rule;
    rule.TableName = table_of(join);
    // Offset and limit come from the option and query alone, so all rules of the group get the
    // same values.
    rule.Offset = detail::default_offset(option_, query_);
    rule.Limit = detail::default_limit(option_, query_);
    const auto own = join_columns_.find(join.Id);
    // Passes on this join's columns alone, or an empty set when it has none.
    if (auto s = MakeSort(option_.sort, own == join_columns_.end() ? Columns{} : own->second))
      rule.Sort = std::move(*s);
    if (*filters) rule.Filter.push_back(std::move(**filters));
    join_params(rule, join);
    return rule;
  }

  void join_params(cc::Rule& rule, const models::DatasetJoin& join) const {
    // Without both a foreign key and a join table, the rule carries no join at all, not even a
    // join type.
    if (!join.ForeignKey || !join.JoinTable) return;
    rule.JoinType = join.JoinType;
    // A dataset without a datasource takes its join from the paths in the metadata; the plain join
    // fields are used in the other case.
    if (!dataset_.DatasourceId) {
      rule.JoinTable = std::vector<std::string>{join.Metadata.JoinTablePath};
      rule.JoinColumn = join.Metadata.JoinColumnPath;
      rule.ForeignKey = join.Metadata.ForeignKeyPath;
      return;
    }
    if (join.Scheme) {
      // The scheme becomes a path part of its own, so it is cut from the table name: scheme
      // "sales" with "sales.orders" gives {"sales", "orders"}. A name without the scheme stays as
      // it is.
      std::string table = *join.JoinTable;
      if (auto at = table.find(*join.Scheme + "."); at != std::string::npos) table.erase(at, join.Scheme->size() + 1);
      rule.JoinTable = std::vector<std::string>{*join.Scheme, table};
    } else {
      rule.JoinTable = std::vector<std::string>{*join.JoinTable};
    }
    rule.JoinColumn = join.JoinColumn;
    rule.ForeignKey = join.ForeignKey;
  }

  Status blocks(bool table, const models::DatasetJoin& join, cc::Rule& rule) {
    for (const auto& block : option_.blocks)
      for (const auto& entry : block.columns) {
        auto it = columns_.find(entry.column_id);
        if (it == columns_.end()) return std::unexpected(Error("Column not found"));
        const bool unsaved = detail::is_unsaved_calculated(it->second);
        // A saved column goes into the rules of joins that hold it; an unsaved calculated one
        // passes this test for every join.
        if (!unsaved && !in_join(join.Id, entry.column_id)) continue;
        // Taken after the ownership test, so a skipped column uses up no key. The same key goes
        // into the record and the rule, which ties a result column back to its block.
        const std::string key = keys_.next();
        response_.push_back({key, block.key, it->second});
        if (auto s = detail::add_column_for_block(key, columns_, table, rule, block, entry, it->second); !s)
          return fail_wrap(s.error(),
                           "rule_builders joinDatasetBuilder parseBlocksToRuleColumns addColumnForBlock failed");
      }
    return {};
  }

  Status sorts(bool table, const models::DatasetJoin& join, cc::Rule& rule) {
    if (!option_.sort) return {};
    for (const auto& sort : *option_.sort) {
      // A sort entry with column id 0 names no column and is ignored.
      if (sort.column_id == 0) continue;
      auto it = columns_.find(sort.column_id);
      // This check and the next come before the ownership test, so an invalid sort is refused
      // while the first rule is being built, whichever table it concerns.
      if (it == columns_.end()) return std::unexpected(se::NotFound("column not found").error());
      if (detail::is_unsaved_calculated(it->second))
        return std::unexpected(se::BadRequest("sort by calculation column not allowed").error());
      if (!in_join(join.Id, sort.column_id)) continue;
      KV_CHECK(detail::add_sort_column(keys_, table, rule, sort, it->second));
    }
    return {};
  }

  // The rule whose join holds the column; none: nullptr.
  cc::Rule* rule_of(cc::RuleGroup& group, std::uint64_t column_id) const {
    // Relies on rules and joins having the same order; the first join holding the column wins.
    for (std::size_t i = 0; i < group.size() && i < joins_.size(); ++i)
      if (in_join(joins_[i].Id, column_id)) return &group[i];
    return nullptr;
  }

  // Without block columns, whatever the method: every column into its own table's rule; an unsaved
  // calculated column into the rule of the column before it. A saved column of no join is left out.
  Status load_table(cc::RuleGroup& group) {
    if (!response_.empty()) return {};
    // Points into the group, which must not grow or shrink while this loop runs.
    cc::Rule* current = &group.front();
    for (const auto& column : dataset_.Columns) {
      if (!detail::is_unsaved_calculated(column)) {
        current = rule_of(group, column.Base.Id);
        if (!current) {
          // An unsaved column following a skipped one goes to the main rule. For A (saved, second
          // join), B (unsaved), C (saved, no join), D (unsaved): A and B go into the second rule,
          // C is left out and D goes into the first.
          current = &group.front();
          continue;
        }
      }
      const std::string key = keys_.next();
      // The block key is empty because these columns come from no block.
      response_.push_back({key, "", column});
      if (auto s = detail::add_column_for_table(key, *current, columns_, column); !s)
        return fail_wrap(s.error(), "rule_builders joinDatasetBuilder loadTable addColumnForTable failed");
    }
    return {};
  }

  models::Dataset dataset_;
  mc::DataOption option_;
  AggregateScheme query_;
  std::shared_ptr<const filter_builder::FilterBuilder> filters_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::vector<models::DatasetJoin> joins_;
  // By join id, then by column id; filled by prepare and read by the filter, sort and block steps.
  std::map<std::uint64_t, Columns> join_columns_;
  Columns columns_;
  std::vector<ColumnKey> response_;
  // One sequence serves the blocks, sorts and table columns of all rules in a call.
  detail::Keys keys_;
};

}  // namespace

// The builder takes over its own dataset, option and query, and shares ownership of the filter
// builder and the repository.
std::unique_ptr<BuilderHandler> NewJoinDatasetBuilder(models::Dataset dataset, mc::DataOption option,
                                                      AggregateScheme query,
                                                      std::shared_ptr<const filter_builder::FilterBuilder> filters,
                                                      std::shared_ptr<repository::dataset_repo::Repository> datasets) {
  return std::make_unique<joinDatasetBuilder>(std::move(dataset), std::move(option), std::move(query),
                                              std::move(filters), std::move(datasets));
}

}  // namespace manager::internal::services::rule_builders
