/*
 * Builds the row conditions for one user's query on one dataset. The system part comes first, made
 * of the dataset's restriction rules and the integration's filters, and the client's own filter
 * follows as a single separate group. Where a system condition cannot be applied it becomes a
 * condition that matches no row, whereas a client condition that cannot be applied is dropped.
 * With a column-to-table map the system conditions also name the joined table of their column;
 * without one they carry the path alone. Any failure yields an error instead of a partial list.
 */
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

#include <algorithm>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::filter_builder {

namespace se = ::tools::server_errors;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace dsr = ::manager::internal::repository::dataset_repo;
using ::tools::platform::fail_wrap;

namespace {

// A filter operand: null, booleans, numbers, texts and lists of them; an object is no operand.
Result<::cache_connector::common::Value> operand(const nlohmann::json& v) {
  // A list is checked element by element, so both {"a":1} and [1,{"a":2}] are answered with a bad
  // request, while null and [1,2] pass.
  if (v.is_object() || (v.is_array() && std::any_of(v.begin(), v.end(), [](const auto& e) { return e.is_object(); })))
    return std::unexpected(se::BadRequest("invalid filter value").error());
  return ::cache_connector::common::value_from_json(v);
}

// Whether the column's values stand in the cache table, where a row condition can read them: not for a
// calculated column computed on each query result, nor for a column without a path.
bool stored(const models::Column& column) {
  return !column.Path.empty() && !::manager::internal::services::calculate_column_service::IsVirtualColumn(column);
}

}  // namespace

// The collaborators are checked for nil here, which is why the methods use them unchecked. The
// user is held by shared pointer because System hands the same record to a user context.
FilterBuilder::FilterBuilder(std::shared_ptr<access_rights_service::Service> access_rights,
                             std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules,
                             std::shared_ptr<repository::dataset_repo::DataRestrictionsRepository> restriction_members,
                             std::shared_ptr<const integrations::integration_orvex::Service> integration,
                             models::Dataset dataset, ::app_types::type_module::UserAccessInfo user,
                             std::shared_ptr<::tools::logging::Logger> log)
    : access_rights_(::tools::di::NotNil(std::move(access_rights))),
      rules_(::tools::di::NotNil(std::move(restriction_rules))),
      members_(::tools::di::NotNil(std::move(restriction_members))),
      integration_(::tools::di::NotNil(std::move(integration))),
      dataset_(std::move(dataset)),
      user_(std::make_shared<const ::app_types::type_module::UserAccessInfo>(std::move(user))),
      log_(::tools::di::NotNil(std::move(log))) {
  // Built once so that filters can be resolved by column id; should an id repeat, emplace keeps
  // the first column.
  for (const auto& c : dataset_.Columns) columns_.emplace(c.Base.Id, c);
}

// Serves queries without joined tables: the null map leaves the conditions unqualified. A null
// filter list means that the client sets no condition, and the system part still applies.
Result<std::vector<RuleFilter>> FilterBuilder::Make(const Ctx& ctx, const std::vector<Filter>* filters) const {
  auto out = System(ctx, nullptr);
  if (!out) return std::unexpected(out.error());
  auto client = Client(filters);
  if (!client) return fail_wrap(client.error(), "filter_builder FilterBuilder Make makeFilterColumn failed");
  if (*client) out->push_back(std::move(**client));
  return out;
}

Result<std::vector<RuleFilter>> FilterBuilder::System(const Ctx& ctx, const ColumnTables* tables) const {
  // The access-right look-up receives this derived context, so it concerns the same user whose id
  // and groups choose the rules below. The integration gets the user as an argument and the
  // caller's context unchanged.
  const auto uc = ::tools::user_context::UserContext::New(ctx, {::tools::user_context::WithUserInfo(user_)});
  std::vector<RuleFilter> out;

  auto restriction = user_data_restrictions(uc.ctx(), tables);
  if (!restriction)
    return fail_wrap(restriction.error(), "filter_builder FilterBuilder System getUserDataRestrictions failed");
  if (*restriction) out.push_back(std::move(**restriction));

  auto integration = integration_->GetUserRestrictionFilters(ctx, *user_, columns_);
  if (!integration)
    return fail_wrap(integration.error(), "filter_builder FilterBuilder System GetUserRestrictionFilters failed");
  // The flag tells whether there is a group to apply. Tables have to be filled in before the group
  // is moved into the result.
  if (integration->second) {
    if (tables) qualify_integration(integration->first, *tables);
    out.push_back(std::move(integration->first));
  }
  return out;
}

Result<std::optional<RuleFilter>> FilterBuilder::Client(const std::vector<Filter>* filters) const {
  // The client's condition as one group, so its own connectors never loosen what precedes it.
  RuleFilter client{.Logical = "AND"};
  if (filters)
    for (const auto& f : *filters) {
      auto rf = filter_column(f);
      if (!rf) return std::unexpected(rf.error());
      if (*rf) client.Child.push_back(std::move(**rf));
    }
  // An empty group is never emitted: no list, an empty list and a list whose filters all fell away
  // give the same empty result. Otherwise a client's "a OR b" next to a restriction r reads r AND
  // (a OR b), not r AND a OR b.
  if (client.Child.empty()) return std::optional<RuleFilter>{};
  return std::optional<RuleFilter>{std::move(client)};
}

void FilterBuilder::qualify_integration(RuleFilter& group, const ColumnTables& tables) const {
  // The integration gives one condition per column whose path a stored filter names, in column id order;
  // the k-th condition on a path belongs to the k-th column of that path (a path may repeat across tables).
  std::map<std::string, std::vector<std::uint64_t>> by_path;
  // Relies on columns_ being walked in id order, the order the integration uses for its
  // conditions.
  for (const auto& [id, c] : columns_) by_path[c.Path].push_back(id);
  std::map<std::string, std::size_t> seen;
  for (auto& child : group.Child) {
    auto it = by_path.find(child.Name);
    if (it == by_path.end()) continue;
    // The counter starts at zero for each path and wraps round. With columns 4 and 9 both on path
    // "c", the first condition on "c" goes to 4, the second to 9 and a third to 4 again.
    const std::uint64_t id = it->second[seen[child.Name]++ % it->second.size()];
    auto table = tables.find(id);
    if (table != tables.end()) {
      child.Table = table->second;
      continue;
    }
    // The warning must come before the assignment below, which wipes the child's name.
    log_->warnf(
        "filter_builder FilterBuilder integration filter on column {} ({}) of dataset {}: the column "
        "belongs to no joined table, the filter stands as no row",
        id, child.Name, dataset_.Base.Id);
    // Only the connector survives, so the condition keeps its place in the chain. Without a table
    // the path could be ambiguous, and removing the condition would show more rows than the
    // integration allows.
    child = RuleFilter{.Action = ::cache_connector::common::kActionNoRows, .Logical = child.Logical};
  }
}

Result<std::optional<RuleFilter>> FilterBuilder::user_data_restrictions(const Ctx& ctx,
                                                                        const ColumnTables* tables) const {
  // The access level decides first: above read there is no restriction at all, below read the
  // query is refused, and only a plain reader goes on to the restriction mode and the rules.
  auto level = access_rights_->GetAccessRight(ctx, {.Entity = ar::kEntityDataset, .EntityId = dataset_.Base.Id});
  if (!level)
    return fail_wrap(level.error(), "filter_builder FilterBuilder getUserDataRestrictions GetAccessRight failed");
  if (*level > ar::kAccessRead) return std::optional<RuleFilter>{};
  // Rows go to readers only: a caller without any right on the dataset sees none of them.
  if (*level < ar::kAccessRead) return std::unexpected(se::Forbidden("dataset access forbidden").error());

  // A user without an id is looked up as 0 and one without groups with an empty list; neither case
  // skips the checks below.
  const std::uint64_t user_id = user_->user_id.value_or(0);
  const std::vector<std::uint64_t> groups = user_->groups_id.value_or(std::vector<std::uint64_t>{});
  const auto& mode = dataset_.DataAccessRestriction;
  const auto forbidden = [] { return std::unexpected(se::Forbidden("dataset access forbidden").error()); };
  // The membership checks are lambdas so that only the modes that need them query the repository.
  auto in_users = [&]() -> Result<bool> {
    auto r = members_->InRestrictionUsers(ctx, dataset_.Base.Id, mode, user_id);
    if (!r)
      return fail_wrap(r.error(), "filter_builder FilterBuilder getUserDataRestrictions InRestrictionUsers failed");
    return r;
  };
  auto in_groups = [&]() -> Result<bool> {
    auto r = members_->InRestrictionGroups(ctx, dataset_.Base.Id, mode, groups);
    if (!r)
      return fail_wrap(r.error(), "filter_builder FilterBuilder getUserDataRestrictions InRestrictionGroups failed");
    return r;
  };
  // Here a list admits: being named directly or through one group is enough, and only a reader
  // found in neither list is refused.
  if (mode == dsr::kAllowSelect) {
    auto user_listed = in_users();
    if (!user_listed) return std::unexpected(user_listed.error());
    auto group_listed = in_groups();
    if (!group_listed) return std::unexpected(group_listed.error());
    if (!*user_listed && !*group_listed) return forbidden();
  } else if (mode == dsr::kRestrictSelect) {
    // Here a list excludes, so one hit is enough to refuse, and the groups are not queried once
    // the user is found. A failed look-up returns its error and is never taken for "not listed".
    auto user_listed = in_users();
    if (!user_listed) return std::unexpected(user_listed.error());
    if (*user_listed) return forbidden();
    auto group_listed = in_groups();
    if (!group_listed) return std::unexpected(group_listed.error());
    if (*group_listed) return forbidden();
  } else if (mode == dsr::kRestrictAll) {
    // Every plain reader is refused without a look-up. Any mode not named in this chain goes
    // straight on to the rules.
    return forbidden();
  }

  // A user's own rules replace those of the user's groups.
  auto rules = rules_->GetByUser(ctx, dataset_.Base.Id, mode, user_id);
  if (!rules) return fail_wrap(rules.error(), "filter_builder FilterBuilder getUserDataRestrictions GetByUser failed");
  // The two sets are never merged: with one rule of the user's own and two from groups, only the
  // user's own applies.
  if (rules->empty()) {
    rules = rules_->GetByGroups(ctx, dataset_.Base.Id, mode, groups);
    if (!rules)
      return fail_wrap(rules.error(), "filter_builder FilterBuilder getUserDataRestrictions GetByGroups failed");
  }
  // A reader who passed the mode check and has no rule sees the dataset without a row restriction.
  if (rules->empty()) return std::optional<RuleFilter>{};
  auto all = aggregate(*rules, tables);
  if (!all) return std::unexpected(all.error());
  return std::optional<RuleFilter>{std::move(*all)};
}

Result<RuleFilter> FilterBuilder::aggregate(const std::vector<models::DataRestrictionRule>& rules,
                                            const ColumnTables* tables) const {
  // Rules are alternatives: any one lets a row through; a rule's filters keep their stored connectors.
  RuleFilter all{.Logical = "AND"};
  for (const auto& rule : rules) {
    // Two rules, "a=1 AND b=2" and "c=3", become AND(OR(a=1, AND b=2), OR(c=3)): a row passes if
    // it meets the first rule in full or the second. The outer AND keeps the alternatives together
    // as one condition beside the others in the list.
    RuleFilter group{.Logical = "OR"};
    for (const auto& f : rule.Filters.Items) {
      // A filter without a column id and one naming an unknown column both end at end(), so one
      // test below covers them.
      auto it = f.ColumnId ? columns_.find(*f.ColumnId) : columns_.end();
      const std::vector<std::string>* table = nullptr;
      if (it != columns_.end() && tables) {
        auto t = tables->find(it->first);
        if (t != tables->end()) table = &t->second;
      }
      // Without a table map only an unknown column counts as unusable; with one, a known column
      // that belongs to no joined table does as well.
      if (it == columns_.end() || (tables && !table)) {
        // Left out, the filter would widen its rule (and an emptied rule would let every row through).
        log_->warnf(
            "filter_builder FilterBuilder restriction rule {} ({}) of dataset {} filters on column {}, "
            "which the dataset's tables do not hold: the filter stands as no row",
            rule.Base.Id, rule.Name, dataset_.Base.Id,
            f.ColumnId ? std::to_string(*f.ColumnId) : std::string("(none)"));
        // The stored connector is kept. In "a AND missing" the rule then matches nothing, while in
        // "a OR missing" the filter on a still lets its rows through.
        group.Child.push_back({.Action = ::cache_connector::common::kActionNoRows, .Logical = f.Logical});
        continue;
      }
      if (!stored(it->second)) {
        // A column computed on each query result has no values a row condition could read.
        log_->warnf(
            "filter_builder FilterBuilder restriction rule {} ({}) of dataset {} filters on column {} ({}), "
            "whose values are computed on each query and not stored: the filter stands as no row",
            rule.Base.Id, rule.Name, dataset_.Base.Id, it->first, it->second.Name);
        group.Child.push_back({.Action = ::cache_connector::common::kActionNoRows, .Logical = f.Logical});
        continue;
      }
      auto value = operand(f.Value);
      // An invalid stored value fails the whole build: the query is not run with that rule left
      // out.
      if (!value) return fail_wrap(value.error(), "filter_builder FilterBuilder aggregateUserDataRestrictions failed");
      RuleFilter leaf{.Name = it->second.Path, .Action = f.Action, .Value = std::move(*value), .Logical = f.Logical};
      if (table) leaf.Table = *table;
      group.Child.push_back(std::move(leaf));
    }
    all.Child.push_back(std::move(group));
  }
  return all;
}

// A node with children is treated purely as a group, so its own column, action and value are not
// read. The recursion keeps the nesting and each level's connector; children that fall away are
// skipped, and an error at any depth ends the build.
Result<std::optional<RuleFilter>> FilterBuilder::filter_column(const Filter& f) const {
  if (!f.child.empty()) {
    RuleFilter group{.Logical = f.logical};
    for (const auto& c : f.child) {
      auto rf = filter_column(c);
      if (!rf) return std::unexpected(rf.error());
      if (*rf) group.Child.push_back(std::move(**rf));
    }
    return std::optional<RuleFilter>{std::move(group)};
  }
  if (!f.column_id) return std::optional<RuleFilter>{};
  // Dropping a filter here can only widen the client's own condition, since the system conditions
  // stand outside it. That is why aggregate puts a no-row condition in the same situation and this
  // method does not.
  auto it = columns_.find(*f.column_id);
  // A client's filter on a column the query cannot read falls away, as one on an unknown column does.
  if (it == columns_.end() || !stored(it->second)) return std::optional<RuleFilter>{};
  const models::Column& column = it->second;
  // The null value is a placeholder; both paths that return this filter set it first.
  RuleFilter out{.Name = column.Path, .Action = f.action, .Value = nullptr, .Logical = f.logical};
  // With "yes" as the true format and an empty false format, "yes" becomes EQ true and "false"
  // becomes EQ false, while "ye" makes the filter fall away. The match is exact and
  // case-sensitive, although the action is LIKE_I.
  if (column.BaseType == ::cache_connector::common::ColumnType::Boolean && f.action == "LIKE_I") {
    // A boolean compared by its display text: only the column's own words for true and false.
    if (!f.value.is_string()) return std::optional<RuleFilter>{};
    const std::string text = f.value.get<std::string>();
    const std::string yes = column.Formatter.BoolTrueFormat.empty() ? "true" : column.Formatter.BoolTrueFormat;
    const std::string no = column.Formatter.BoolFalseFormat.empty() ? "false" : column.Formatter.BoolFalseFormat;
    if (text != yes && text != no) return std::optional<RuleFilter>{};
    out.Action = "EQ";
    // The text is known to be one of the two words here, so anything other than the true word
    // means false.
    out.Value = text == yes;
    return std::optional<RuleFilter>{std::move(out)};
  }
  auto value = operand(f.value);
  if (!value) return std::unexpected(value.error());
  out.Value = std::move(*value);
  return std::optional<RuleFilter>{std::move(out)};
}

}  // namespace manager::internal::services::filter_builder
