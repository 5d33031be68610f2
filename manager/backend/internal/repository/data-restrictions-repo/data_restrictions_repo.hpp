#pragma once
// The row-restriction rules of datasets: per dataset and mode, named rules (data_restriction_rule) with
// their filter conditions and the groups and users they apply to (data_restriction_rule_group,
// data_restriction_rule_user). A member belongs to at most one rule per dataset and mode, and a name to
// one rule; the database constraints hold both.
//
//   auto rules = NewDataRestrictionsRepo(extractor);
//   auto mine = KV_TRY(rules->GetByUser(ctx, dataset_id, mode, user_id));          // the data query path:
//   if (mine.empty()) mine = KV_TRY(rules->GetByGroups(ctx, dataset_id, mode, groups));  // own rule first
//
// Every operation runs on the context's transaction when it carries one, else on the metadata database.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::data_restrictions_repo {

using models::DataRestrictionRule;
using models::DataRestrictionRuleGroup;
using models::DataRestrictionRuleUser;
using models::ViewDataRestrictionRule;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A rule with its groups and live users.
struct ResponseGetWithRelations {
  DataRestrictionRule Rule{};
  std::vector<models::Group> Groups{};
  std::vector<models::Users> Users{};
};

struct ListRulesParams {
  std::string DataAccessRestriction{};
  std::string Search{};
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};

struct ListAvailableMembersParams {
  std::vector<std::uint64_t> ExcludeMemberIDs{};
  // The rule being edited: its own members stay available (0: every rule of the mode counts).
  std::uint64_t ExcludeRuleID = 0;
  std::string DataAccessRestriction{};
  bool ExcludeSelected = false;
  bool IncludeNotSelected = false;
  std::string Search{};
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};

// A column of a dataset as a restriction condition names it.
struct RuleColumn {
  std::uint64_t Id = 0;
  std::string Name{};
  // Whether its values stand in the dataset's table, where a row condition reads them: not for a calculated
  // column computed on each query result, nor for one without a path.
  bool Stored = false;
};

template <class T>
struct Page {
  std::vector<T> rows{};
  std::int64_t total = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // One insert of all rows; an empty list does nothing.
  virtual Status AddRuleGroups(const Ctx& ctx, const std::vector<DataRestrictionRuleGroup>& rows) = 0;
  virtual Status AddRuleUsers(const Ctx& ctx, const std::vector<DataRestrictionRuleUser>& rows) = 0;
  // The members of the given rows already in a rule of the same dataset and mode, one per row found.
  virtual Result<std::vector<std::uint64_t>> AlreadyExistsGroups(const Ctx& ctx,
                                                                 const std::vector<DataRestrictionRuleGroup>& rows) = 0;
  virtual Result<std::vector<std::uint64_t>> AlreadyExistsUsers(const Ctx& ctx,
                                                                const std::vector<DataRestrictionRuleUser>& rows) = 0;
  virtual Status DeleteAllInDataset(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode) = 0;
  // By id; an empty list does nothing.
  virtual Status DeleteRules(const Ctx& ctx, const std::vector<DataRestrictionRule>& rules) = 0;
  // The rules of the dataset and mode with any of the groups as a member: a rule once per listed member
  // group. An empty list finds nothing.
  virtual Result<std::vector<DataRestrictionRule>> GetByGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                               const std::string& mode,
                                                               const std::vector<std::uint64_t>& group_ids) = 0;
  // No ids: empty, without a query.
  virtual Result<std::vector<DataRestrictionRule>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // The rule of the dataset and mode with the user as a direct member (at most one).
  virtual Result<std::vector<DataRestrictionRule>> GetByUser(const Ctx& ctx, std::uint64_t dataset_id,
                                                             const std::string& mode, std::uint64_t user_id) = 0;
  // A missing rule is the "not found" service error "data restriction rule not found".
  virtual Result<ResponseGetWithRelations> GetWithRelations(const Ctx& ctx, std::uint64_t rule_id) = 0;
  virtual Result<Page<models::Group>> ListAvailableGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                          const ListAvailableMembersParams& params) = 0;
  virtual Result<Page<models::Users>> ListAvailableUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                         const ListAvailableMembersParams& params) = 0;
  virtual Result<Page<ViewDataRestrictionRule>> ListViewRules(const Ctx& ctx, std::uint64_t dataset_id,
                                                              const ListRulesParams& params) = 0;
  virtual Status RemoveRuleGroups(const Ctx& ctx, std::uint64_t rule_id, std::uint64_t dataset_id,
                                  const std::string& mode) = 0;
  virtual Status RemoveRuleGroupsByGroupsIDs(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                                             const std::vector<std::uint64_t>& group_ids) = 0;
  virtual Status RemoveRuleUsers(const Ctx& ctx, std::uint64_t rule_id, std::uint64_t dataset_id,
                                 const std::string& mode) = 0;
  virtual Status RemoveRuleUsersByUsersIDs(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                                           const std::vector<std::uint64_t>& user_ids) = 0;
  // Id 0 inserts (both dates now, the new id written back); otherwise updates every column but id and
  // create_date. A name taken in the dataset and mode is the "duplicate name" validation error.
  virtual Status SaveRule(const Ctx& ctx, DataRestrictionRule& rule) = 0;
  // The columns of the dataset among ids, one per column found, by id; an empty list finds nothing.
  virtual Result<std::vector<RuleColumn>> RuleColumns(const Ctx& ctx, std::uint64_t dataset_id,
                                                      const std::vector<std::uint64_t>& ids) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewDataRestrictionsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

// A violation of uk_data_restriction_rule_name as the "duplicate name" validation error; others unchanged.
::tools::platform::Error CheckConstraint(const ::tools::platform::Error& e);

// The ListViewRules pattern: every character of the text (UTF-8 aware) behind a backslash, % at both ends.
std::string LiteralPattern(const std::string& search);

}  // namespace manager::internal::repository::data_restrictions_repo
