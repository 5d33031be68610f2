/*
 * Checks the caller's rights, then reads or changes the mode, the selected members and the rules
 * that limit which rows of a dataset are shown. Every public method goes through check, directly
 * or by way of read_existing or available_params, before it touches a repository. The state is
 * split over two repositories, one for the dataset's mode and selection and one for the rules and
 * their members, so patching and saving write to both inside one transaction to keep them in step.
 * Refusals of a request are built as service errors, while a failing step is wrapped with the
 * names of the method and the step.
 */
#include "manager/backend/internal/use-cases/data-restrictions-use-case/data_restrictions_use_case.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::data_restrictions_use_case {

namespace se = ::tools::server_errors;
namespace ars = ::manager::internal::services::access_rights_service;
namespace ar = ::manager::internal::repository::access_rights_repo;
using dataset_repo::kAllowAll;
using dataset_repo::kAllowSelect;
using dataset_repo::kRestrictAll;
using dataset_repo::kRestrictSelect;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

constexpr std::int64_t kDatasetsMask = 12;  // view datasets (4) or datasets full (8)

// Text that wraps the error of a failed step: op("SaveRule", "checkAccess") gives
// "data_restrictions_use_case useCase SaveRule checkAccess failed". The step is a label and can
// differ from the name of the function called, as "GetByID" does for GetRestrictionByID.
std::string op(const char* method, const char* step) {
  return fmt::format("data_restrictions_use_case useCase {} {} failed", method, step);
}

// A member named twice is one member.
std::vector<std::uint64_t> unique(const std::vector<std::uint64_t>& ids) {
  // The first occurrence keeps its place, so {5, 3, 5} becomes {5, 3}. SaveRule depends on this:
  // check_members compares a count of selected members with the size of the list, and a repeated
  // id would make the two differ.
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen;
  for (auto id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The message says which condition was broken; the cause text is the same for all these refusals.
// The result is still a ServiceError, so callers turn it into an Error with error().
se::ServiceError members_refused(std::string message) {
  return se::BadRequest(std::move(message), Error("unable to set provided members"));
}

// A member id that names no group or user: the caller's mistake, not the server's.
Error check_members_exist(const Error& e) {
  // Only a foreign key violation is turned into a bad request, with the database error kept as its
  // cause. Any other error, from the database or not, goes back unchanged.
  const auto* dbe = e.find<::tools::db::DbError>();
  if (!dbe || !dbe->foreign_key_violation()) return e;
  return se::BadRequest("groups or users not found", e).error();
}

// Holds nothing but its five collaborators, set once in the constructor; no request leaves
// anything behind in the object.
class useCase final : public Interface {
 public:
  // Each pointer goes through NotNil here, which is why the methods use the members without
  // testing them for null.
  useCase(std::shared_ptr<ars::Service> rights, std::shared_ptr<services::role_model_service::Service> roles,
          std::shared_ptr<dataset_repo::DataRestrictionsRepository> datasets,
          std::shared_ptr<rules_repo::Repository> rules, std::shared_ptr<::db_connector::tx::Injector> injector)
      : rights_(::tools::di::NotNil(std::move(rights))),
        roles_(::tools::di::NotNil(std::move(roles))),
        datasets_(::tools::di::NotNil(std::move(datasets))),
        rules_(::tools::di::NotNil(std::move(rules))),
        injector_(::tools::di::NotNil(std::move(injector))) {}

  // An absent id list and an empty one differ: without a list every rule of the mode goes, while
  // an empty list selects no rule at all. The mode is used only in the first case.
  Status DeleteRules(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                     const std::optional<std::vector<std::uint64_t>>& ids) override {
    KV_CHECK_WRAP(check(ctx, dataset_id, ar::kAccessEdit), op("DeleteRules", "checkAccess"));
    if (!ids) {
      KV_CHECK_WRAP(rules_->DeleteAllInDataset(ctx, dataset_id, mode), op("DeleteRules", "DeleteAllInDataset"));
      return {};
    }
    auto found = rules_->GetByIDs(ctx, *ids);
    if (!found) return fail_wrap(found.error(), op("DeleteRules", "GetByIDs"));
    // The edit right was checked for this dataset only, so ids of rules that belong to another
    // dataset, or to none, are dropped without an error. With ids {4, 9}, where 9 belongs
    // elsewhere, just rule 4 is deleted and the call still succeeds.
    std::vector<models::DataRestrictionRule> own;
    for (auto& r : *found) {
      if (r.DatasetId && *r.DatasetId == dataset_id) own.push_back(std::move(r));
    }
    KV_CHECK_WRAP(rules_->DeleteRules(ctx, own), op("DeleteRules", "DeleteRules"));
    return {};
  }

  Result<rules_repo::ResponseGetWithRelations> GetRule(const Ctx& ctx, std::uint64_t dataset_id,
                                                       std::uint64_t rule_id) override {
    KV_CHECK_WRAP(check(ctx, dataset_id, ar::kAccessRead), op("GetRule", "checkAccess"));
    auto rule = rules_->GetWithRelations(ctx, rule_id);
    if (!rule) return fail_wrap(rule.error(), op("GetRule", "GetWithRelations"));
    // The rule is looked up by its id alone, while the read right was checked for dataset_id.
    // Without this comparison, read access to one dataset would open the rules of the others. A
    // foreign rule gets a 404, so the answer does not tell that it exists.
    if (!rule->Rule.DatasetId || *rule->Rule.DatasetId != dataset_id) {
      return fail(se::NotFound("data restriction rule not found").error());
    }
    return rule;
  }

  Result<rules_repo::Page<models::Group>> ListAvailableRuleGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                                  const ListAvailableMembersParams& p) override {
    // Rights, existence of the dataset and the mode are all settled in available_params; the
    // repository is asked only once they pass.
    auto params = KV_TRY(available_params(ctx, dataset_id, p, "ListAvailableRuleGroups"));
    auto page = rules_->ListAvailableGroups(ctx, dataset_id, params);
    if (!page) return fail_wrap(page.error(), op("ListAvailableRuleGroups", "ListAvailableGroups"));
    return page;
  }

  Result<rules_repo::Page<models::Users>> ListAvailableRuleUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                                 const ListAvailableMembersParams& p) override {
    auto params = KV_TRY(available_params(ctx, dataset_id, p, "ListAvailableRuleUsers"));
    auto page = rules_->ListAvailableUsers(ctx, dataset_id, params);
    if (!page) return fail_wrap(page.error(), op("ListAvailableRuleUsers", "ListAvailableUsers"));
    return page;
  }

  Result<dataset_repo::MembersPage<dataset_repo::ViewDatasetRestrictionGroup>> ListGroups(
      const Ctx& ctx, std::uint64_t dataset_id, const dataset_repo::ListRestrictionMembersParams& p) override {
    // The result of read_existing is returned as it is, because it already carries this method's
    // name.
    KV_CHECK(read_existing(ctx, dataset_id, "ListGroups"));
    auto page = datasets_->ListDataRestrictionGroups(ctx, dataset_id, p);
    if (!page) return fail_wrap(page.error(), op("ListGroups", "ListDataRestrictionGroups"));
    return page;
  }

  Result<dataset_repo::MembersPage<dataset_repo::ViewDatasetRestrictionUser>> ListUsers(
      const Ctx& ctx, std::uint64_t dataset_id, const dataset_repo::ListRestrictionMembersParams& p) override {
    KV_CHECK(read_existing(ctx, dataset_id, "ListUsers"));
    auto page = datasets_->ListDataRestrictionUsers(ctx, dataset_id, p);
    if (!page) return fail_wrap(page.error(), op("ListUsers", "ListDataRestrictionUsers"));
    return page;
  }

  Result<rules_repo::Page<models::ViewDataRestrictionRule>> ListRules(const Ctx& ctx, std::uint64_t dataset_id,
                                                                      const rules_repo::ListRulesParams& p) override {
    KV_CHECK(read_existing(ctx, dataset_id, "ListRules"));
    auto page = rules_->ListViewRules(ctx, dataset_id, p);
    if (!page) return fail_wrap(page.error(), op("ListRules", "ListViewRules"));
    return page;
  }

  // Applies the mode first, then additions, then removals. An id in both the add and the remove
  // list therefore ends up not selected. All selection changes are made for the mode named in the
  // patch; selections of the other modes are left alone.
  Status PatchDatasetRestrictions(const Ctx& ctx, std::uint64_t dataset_id, const RequestPatch& patch) override {
    KV_CHECK_WRAP(check(ctx, dataset_id, ar::kAccessEdit), op("PatchDatasetRestrictions", "checkAccess"));
    auto dataset = datasets_->GetRestrictionByID(ctx, dataset_id);
    if (!dataset) return fail_wrap(dataset.error(), op("PatchDatasetRestrictions", "GetByID"));
    const std::string& mode = patch.Restriction;
    // Repository calls in the lambda take tx, not the outer ctx, so that they belong to the
    // transaction. An error returned from the lambda ends it, and no part of the patch is kept.
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      KV_CHECK_WRAP(datasets_->UpdateDataAccessRestriction(tx, *dataset, mode),
                    op("PatchDatasetRestrictions", "UpdateDataAccessRestriction"));
      // Members are removed from rules in two cases only: when they are added under
      // restrict-select and when they are removed under allow-select. In the opposite moves the
      // member becomes eligible for rules, so there is nothing to take away.
      if (!patch.AddDataRestrictionGroups.empty()) {
        KV_CHECK_WRAP(datasets_->AddAssociatedRestrictionGroups(tx, dataset_id, mode, patch.AddDataRestrictionGroups),
                      op("PatchDatasetRestrictions", "AddAssociatedRestrictionGroups"));
        // Selected under restrict-select means excluded: such a group can be in no rule of the mode.
        if (mode == kRestrictSelect) {
          KV_CHECK_WRAP(rules_->RemoveRuleGroupsByGroupsIDs(tx, dataset_id, mode, patch.AddDataRestrictionGroups),
                        op("PatchDatasetRestrictions", "RemoveRuleGroupsByGroupsIDs"));
        }
      }
      if (!patch.AddDataRestrictionUsers.empty()) {
        KV_CHECK_WRAP(datasets_->AddAssociatedRestrictionUsers(tx, dataset_id, mode, patch.AddDataRestrictionUsers),
                      op("PatchDatasetRestrictions", "AddAssociatedRestrictionUsers"));
        // Same rule as for groups: an excluded user may not stay in a rule of this mode, or the
        // stored rules would break what check_members demands on saving.
        if (mode == kRestrictSelect) {
          KV_CHECK_WRAP(rules_->RemoveRuleUsersByUsersIDs(tx, dataset_id, mode, patch.AddDataRestrictionUsers),
                        op("PatchDatasetRestrictions", "RemoveRuleUsersByUsersIDs"));
        }
      }
      if (!patch.RemoveDataRestrictionGroups.empty()) {
        KV_CHECK_WRAP(
            datasets_->RemoveAssociatedRestrictionGroups(tx, dataset_id, mode, patch.RemoveDataRestrictionGroups),
            op("PatchDatasetRestrictions", "RemoveAssociatedRestrictionGroups"));
        // Rules of allow-select name only selected members.
        if (mode == kAllowSelect) {
          KV_CHECK_WRAP(rules_->RemoveRuleGroupsByGroupsIDs(tx, dataset_id, mode, patch.RemoveDataRestrictionGroups),
                        op("PatchDatasetRestrictions", "RemoveRuleGroupsByGroupsIDs"));
        }
      }
      if (!patch.RemoveDataRestrictionUsers.empty()) {
        KV_CHECK_WRAP(
            datasets_->RemoveAssociatedRestrictionUsers(tx, dataset_id, mode, patch.RemoveDataRestrictionUsers),
            op("PatchDatasetRestrictions", "RemoveAssociatedRestrictionUsers"));
        // A user who is no longer selected must leave the mode's rules too, as for groups above.
        if (mode == kAllowSelect) {
          KV_CHECK_WRAP(rules_->RemoveRuleUsersByUsersIDs(tx, dataset_id, mode, patch.RemoveDataRestrictionUsers),
                        op("PatchDatasetRestrictions", "RemoveRuleUsersByUsersIDs"));
        }
      }
      return {};
    });
    if (!st) return fail_wrap(st.error(), op("PatchDatasetRestrictions", "Transaction"));
    return {};
  }

  // Creates a rule when req.ID is 0 and otherwise replaces the rule with that id, members
  // included. The lists in the request are the full new membership, not a change to the old one.
  Result<models::DataRestrictionRule> SaveRule(const Ctx& ctx, std::uint64_t dataset_id,
                                               const SaveRestrictionRule& req) override {
    const std::string& mode = req.DataAccessRestriction;
    KV_CHECK_WRAP(check(ctx, dataset_id, ar::kAccessEdit), op("SaveRule", "checkAccess"));
    // Under this mode no reader sees rows, so a rule would have nothing to narrow. The test comes
    // after the access check, so a caller without edit access gets the 403 first.
    if (mode == kRestrictAll) {
      return fail(se::BadRequest("restrict-any does not support saving rules",
                                 Error("saving rules for this data access restriction type not supported"))
                      .error());
    }
    auto dataset = datasets_->GetRestrictionByID(ctx, dataset_id);
    if (!dataset) return fail_wrap(dataset.error(), op("SaveRule", "GetByID"));
    // The mode of an existing rule cannot be changed by saving it: the stored mode must equal the
    // requested one. A stored rule without a dataset id never equals dataset_id and is answered
    // with the 404 as well.
    if (req.ID != 0) {
      auto existing = rules_->GetByIDs(ctx, {req.ID});
      if (!existing) return fail_wrap(existing.error(), op("SaveRule", "GetByIDs"));
      // A rule of another dataset, or of another mode of this one, is not the rule being edited here.
      if (existing->empty() || existing->front().DatasetId != std::optional<std::uint64_t>(dataset_id) ||
          existing->front().DataAccessRestriction != mode) {
        return fail(se::NotFound("data restriction rule not found").error());
      }
    }
    // Runs before the transaction, so a rule with an unusable condition is refused before anything
    // is written.
    KV_CHECK_WRAP(check_rule_columns(ctx, dataset_id, req.Filters), op("SaveRule", "checkColumns"));
    models::DataRestrictionRule rule;
    rule.Base.Id = req.ID;
    rule.Name = req.Name;
    rule.DatasetId = dataset_id;
    rule.Filters = req.Filters;
    rule.DataAccessRestriction = mode;
    // Both lists must be free of repeats before check_members counts them and before one row per
    // member is built.
    const auto groups = unique(req.Groups), users = unique(req.Users);

    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // Old members go first so that the duplicate check below does not find the rule's own rows.
      // If rule 7 has groups {3, 5} and is saved with {5, 6}, group 5 would otherwise be reported
      // as used already.
      if (rule.Base.Id != 0) {
        KV_CHECK_WRAP(rules_->RemoveRuleGroups(tx, rule.Base.Id, dataset_id, mode), op("SaveRule", "RemoveRuleGroups"));
        KV_CHECK_WRAP(rules_->RemoveRuleUsers(tx, rule.Base.Id, dataset_id, mode), op("SaveRule", "RemoveRuleUsers"));
      }
      // Has to come before the member rows are built. They copy rule.Base.Id, which is 0 for a new
      // rule until it has been stored; the lambda holds rule by reference, so the id also reaches
      // the returned value.
      KV_CHECK_WRAP(rules_->SaveRule(tx, rule), op("SaveRule", "SaveRule"));
      // A refusal here comes after the rule was written, and relies on the transaction to undo
      // that write and the removal of the old members.
      KV_CHECK(check_members(tx, dataset_id, mode, groups, users));

      std::vector<models::DataRestrictionRuleGroup> group_rows;
      for (auto g : groups) {
        group_rows.push_back({.DataRestrictionRuleId = rule.Base.Id,
                              .GroupId = g,
                              .DatasetId = dataset_id,
                              .DataAccessRestriction = mode});
      }
      std::vector<models::DataRestrictionRuleUser> user_rows;
      for (auto u : users) {
        user_rows.push_back({.DataRestrictionRuleId = rule.Base.Id,
                             .UserId = u,
                             .DatasetId = dataset_id,
                             .DataAccessRestriction = mode});
      }
      // Within one mode of a dataset a member may be in one rule only. Both lookups finish before
      // the refusal, so the client sees all conflicts at once: with user 8 and group 3 taken,
      // duplicate_user_ids holds 8 and duplicate_group_ids holds 3.
      auto dup_users = rules_->AlreadyExistsUsers(tx, user_rows);
      if (!dup_users) return fail_wrap(dup_users.error(), op("SaveRule", "AlreadyExistsUsers"));
      auto dup_groups = rules_->AlreadyExistsGroups(tx, group_rows);
      if (!dup_groups) return fail_wrap(dup_groups.error(), op("SaveRule", "AlreadyExistsGroups"));
      if (!dup_users->empty() || !dup_groups->empty()) {
        auto e = se::BadRequest("groups or users already used in other rule");
        e.Errors = {{"duplicate_user_ids", *dup_users}, {"duplicate_group_ids", *dup_groups}};
        return fail(e.error());
      }
      // An id that names no group is noticed here at the latest, through the foreign key. Under
      // allow-select the count in check_members refuses it earlier, since an unknown group cannot
      // be among the selected ones.
      if (auto s = rules_->AddRuleGroups(tx, group_rows); !s) {
        return fail_wrap(check_members_exist(s.error()), op("SaveRule", "AddRuleGroups"));
      }
      if (auto s = rules_->AddRuleUsers(tx, user_rows); !s) {
        return fail_wrap(check_members_exist(s.error()), op("SaveRule", "AddRuleUsers"));
      }
      // Saving a rule under a mode makes it the dataset's mode.
      KV_CHECK_WRAP(datasets_->UpdateDataAccessRestriction(tx, *dataset, mode),
                    op("SaveRule", "UpdateDataAccessRestriction"));
      return {};
    });
    if (!st) return fail_wrap(st.error(), op("SaveRule", "Transaction"));
    return rule;
  }

 private:
  // Every condition of a rule names a column of the dataset whose values are stored: a condition that
  // cannot be applied would take every row away from the rule's members, and a calculated column computed
  // on each query has no values a row condition could read.
  Status check_rule_columns(const Ctx& ctx, std::uint64_t dataset_id, const models::FilterDatasetFilters& filters) {
    // Keeps the order and the repeats of the conditions; only the query gets the list without
    // repeats. The loop below then reports the first bad condition in request order: for columns
    // {4, 9, 4} where 9 is unknown, the answer names 9.
    std::vector<std::uint64_t> ids;
    for (const auto& f : filters.Items) {
      if (!f.ColumnId) return fail(se::BadRequest("restriction rule condition names no column").error());
      ids.push_back(*f.ColumnId);
    }
    auto found = rules_->RuleColumns(ctx, dataset_id, unique(ids));
    // Passed on without wrapping, since the caller adds the method and step.
    if (!found) return std::unexpected(found.error());
    for (auto id : ids) {
      auto it = std::find_if(found->begin(), found->end(), [&](const auto& c) { return c.Id == id; });
      if (it == found->end())
        return fail(se::BadRequest(fmt::format("column {} is not a column of the dataset", id)).error());
      if (!it->Stored)
        return fail(se::BadRequest(fmt::format("restriction rule cannot filter on column \"{}\" ({}): its values "
                                               "are calculated on each query, not stored",
                                               it->Name, id))
                        .error());
    }
    return {};
  }

  // The role right to see datasets, then the access level on this one.
  Status check(const Ctx& ctx, std::uint64_t dataset_id, ar::AccessRight level) {
    auto uc = ::tools::user_context::UserContext::FromCtx(ctx);
    // Without a user context info is null, and the decision is left to the role service.
    const auto* info = uc ? uc->CurrentUserInfo() : nullptr;
    if (!roles_->HasRoleAccess(info, kDatasetsMask)) return fail(se::Forbidden("not enough role rights").error());
    // A failed lookup and a negative answer are kept apart: the first returns the lookup's error,
    // the second a 403. In neither case does the caller go on.
    auto has =
        rights_->HasAccessRights(ctx, {.EntityType = ar::kEntityDataset, .EntityId = dataset_id, .Right = level});
    if (!has) return fail_wrap(has.error(), "data_restrictions_use_case useCase checkAccess HasAccessRights failed");
    if (!has->allowed) return fail(se::Forbidden("not enough access rights").error());
    return {};
  }

  // For the listing methods. The dataset itself is not used; it is loaded so that a failing lookup
  // ends the request with an error instead of going on to list members or rules.
  Status read_existing(const Ctx& ctx, std::uint64_t dataset_id, const char* method) {
    KV_CHECK_WRAP(check(ctx, dataset_id, ar::kAccessRead), op(method, "checkAccess"));
    auto dataset = datasets_->GetRestrictionByID(ctx, dataset_id);
    if (!dataset) return fail_wrap(dataset.error(), op(method, "GetByID"));
    return {};
  }

  Result<rules_repo::ListAvailableMembersParams> available_params(const Ctx& ctx, std::uint64_t dataset_id,
                                                                  const ListAvailableMembersParams& p,
                                                                  const char* method) {
    KV_CHECK(read_existing(ctx, dataset_id, method));
    rules_repo::ListAvailableMembersParams out{.ExcludeMemberIDs = p.ExcludeMembersIDs,
                                               .ExcludeRuleID = p.RuleID,
                                               .DataAccessRestriction = p.DataAccessRestriction,
                                               .Search = p.Search,
                                               .Limit = p.Limit,
                                               .Offset = p.Offset};
    // The flags mirror check_members, so the members offered are the ones SaveRule accepts for the
    // mode: everybody for allow-all, the selected for allow-select, everybody but the selected for
    // restrict-select. Change the two together. Any other mode, restrict-all included, is refused.
    if (p.DataAccessRestriction == kAllowAll) {
      out.IncludeNotSelected = true;
    } else if (p.DataAccessRestriction == kAllowSelect) {
      out.IncludeNotSelected = false;
    } else if (p.DataAccessRestriction == kRestrictSelect) {
      out.ExcludeSelected = true;
      out.IncludeNotSelected = true;
    } else {
      return fail(se::BadRequest("requested DataAccessRestriction parameter not supported").error());
    }
    return out;
  }

  // The requested members against the mode's selection.
  Status check_members(const Ctx& tx, std::uint64_t dataset_id, const std::string& mode,
                       const std::vector<std::uint64_t>& groups, const std::vector<std::uint64_t>& users) {
    // Counts how many of the requested ids are selected and demands all of them. For groups {5, 7}
    // with only 5 selected the count is 1 against a size of 2, so the save is refused. An empty
    // list asks for a count of 0.
    if (mode == kAllowSelect) {
      auto g = datasets_->CountSelectedDataRestrictionGroups(tx, dataset_id, mode, groups);
      if (!g) return fail_wrap(g.error(), op("SaveRule", "CountSelectedDataRestrictionGroups"));
      if (*g != static_cast<std::int64_t>(groups.size())) {
        return fail(members_refused("all groups should be in data access restriction allow-select groups").error());
      }
      auto u = datasets_->CountSelectedDataRestrictionUsers(tx, dataset_id, mode, users);
      if (!u) return fail_wrap(u.error(), op("SaveRule", "CountSelectedDataRestrictionUsers"));
      if (*u != static_cast<std::int64_t>(users.size())) {
        return fail(members_refused("all users should be in data access restriction allow-select users").error());
      }
    } else if (mode == kRestrictSelect) {
      // Here the stored selection is walked and each id is looked up in the request. With {2, 5,
      // 9} selected and groups {5, 7} requested, 2 gives false and 5 gives true, which is a clash.
      const std::set<std::uint64_t> g(groups.begin(), groups.end()), u(users.begin(), users.end());
      bool clash = false;
      auto in = [&clash](const std::set<std::uint64_t>& wanted) {
        return [&clash, &wanted](std::uint64_t id, std::uint64_t, const std::string&) -> Result<bool> {
          // Each visited id overwrites clash, so the result depends on the iteration stopping when
          // the callback returns true.
          clash = wanted.count(id) > 0;
          return clash;
        };
      };
      KV_CHECK_WRAP(datasets_->IterateDataRestrictionGroups(tx, dataset_id, mode, in(g)),
                    op("SaveRule", "IterateDataRestrictionGroups"));
      // Must be tested before users are iterated, because the second walk writes to the same
      // variable and would lose a clash among groups.
      if (clash)
        return fail(members_refused("all groups must be different from data access restriction restrict-select groups")
                        .error());
      KV_CHECK_WRAP(datasets_->IterateDataRestrictionUsers(tx, dataset_id, mode, in(u)),
                    op("SaveRule", "IterateDataRestrictionUsers"));
      if (clash)
        return fail(
            members_refused("all users must be different from data access restriction restrict-select users").error());
    }
    return {};
  }

  std::shared_ptr<ars::Service> rights_;
  std::shared_ptr<services::role_model_service::Service> roles_;
  // The dataset's mode and the members selected per mode.
  std::shared_ptr<dataset_repo::DataRestrictionsRepository> datasets_;
  // The rules, their members and the columns that rule conditions may name.
  std::shared_ptr<rules_repo::Repository> rules_;
  // Opens the transactions of PatchDatasetRestrictions and SaveRule, which write through both
  // repositories.
  std::shared_ptr<::db_connector::tx::Injector> injector_;
};

}  // namespace

// The concrete class is local to this source, so callers get it only through Interface.
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<services::access_rights_service::Service> access_rights,
                                      std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<dataset_repo::DataRestrictionsRepository> datasets,
                                      std::shared_ptr<rules_repo::Repository> rules,
                                      std::shared_ptr<::db_connector::tx::Injector> injector) {
  return std::make_shared<useCase>(std::move(access_rights), std::move(role_model), std::move(datasets),
                                   std::move(rules), std::move(injector));
}

}  // namespace manager::internal::use_cases::data_restrictions_use_case
