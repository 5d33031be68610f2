#pragma once
// The row restrictions of a dataset as its editors manage them: the dataset's mode, the users and groups
// selected per mode, and the rules of each mode. Reads need the role right to view datasets (4 or 8) and
// read access (1) to the dataset; changes need edit access (2). Changes run in one transaction each
// (DeleteRules excepted: one or two single statements).
//
// What the modes mean for readers (enforced by the data query path; editors, owners and super users are
// never restricted): "allow-all" every reader; "allow-select" only readers selected directly or through
// a group; "restrict-select" every reader but the selected ones; "restrict-all" nobody. A reader's own
// rule of the current mode applies alone; else the rules of the reader's groups, joined by OR.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::internal::use_cases::data_restrictions_use_case {

namespace rules_repo = ::manager::internal::repository::data_restrictions_repo;
namespace dataset_repo = ::manager::internal::repository::dataset_repo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct ListAvailableMembersParams {
  std::uint64_t RuleID = 0;
  std::string DataAccessRestriction{};
  std::string Search{};
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
  std::vector<std::uint64_t> ExcludeMembersIDs{};
};

struct RequestPatch {
  std::string Restriction{};
  std::vector<std::uint64_t> AddDataRestrictionGroups{};
  std::vector<std::uint64_t> RemoveDataRestrictionGroups{};
  std::vector<std::uint64_t> AddDataRestrictionUsers{};
  std::vector<std::uint64_t> RemoveDataRestrictionUsers{};
};

struct SaveRestrictionRule {
  std::uint64_t ID = 0;
  std::string Name{};
  models::FilterDatasetFilters Filters{};
  std::vector<std::uint64_t> Groups{};
  std::vector<std::uint64_t> Users{};
  std::string DataAccessRestriction{};
};

// Every method takes the caller's user context (as its Ctx) and the dataset id first.
class Interface {
 public:
  virtual ~Interface() = default;
  // With ids: those rules of the dataset, whatever their mode; without: every rule of the mode.
  virtual Status DeleteRules(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                             const std::optional<std::vector<std::uint64_t>>& ids) = 0;
  virtual Result<rules_repo::ResponseGetWithRelations> GetRule(const Ctx& ctx, std::uint64_t dataset_id,
                                                               std::uint64_t rule_id) = 0;
  virtual Result<rules_repo::Page<models::Group>> ListAvailableRuleGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                                          const ListAvailableMembersParams& params) = 0;
  virtual Result<rules_repo::Page<models::Users>> ListAvailableRuleUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                                         const ListAvailableMembersParams& params) = 0;
  virtual Result<dataset_repo::MembersPage<dataset_repo::ViewDatasetRestrictionGroup>> ListGroups(
      const Ctx& ctx, std::uint64_t dataset_id, const dataset_repo::ListRestrictionMembersParams& params) = 0;
  virtual Result<dataset_repo::MembersPage<dataset_repo::ViewDatasetRestrictionUser>> ListUsers(
      const Ctx& ctx, std::uint64_t dataset_id, const dataset_repo::ListRestrictionMembersParams& params) = 0;
  virtual Result<rules_repo::Page<models::ViewDataRestrictionRule>> ListRules(
      const Ctx& ctx, std::uint64_t dataset_id, const rules_repo::ListRulesParams& params) = 0;
  virtual Status PatchDatasetRestrictions(const Ctx& ctx, std::uint64_t dataset_id, const RequestPatch& patch) = 0;
  // The saved rule with its id.
  virtual Result<models::DataRestrictionRule> SaveRule(const Ctx& ctx, std::uint64_t dataset_id,
                                                       const SaveRestrictionRule& rule) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<services::access_rights_service::Service> access_rights,
                                      std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<dataset_repo::DataRestrictionsRepository> datasets,
                                      std::shared_ptr<rules_repo::Repository> rules,
                                      std::shared_ptr<::db_connector::tx::Injector> injector);

}  // namespace manager::internal::use_cases::data_restrictions_use_case
