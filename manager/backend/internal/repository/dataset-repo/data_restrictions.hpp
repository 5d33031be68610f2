#pragma once
// The dataset repository's row-restriction operations over the dataset table: each dataset's current
// restriction mode (column data_access_restriction) and, per dataset and mode, the selected users and
// groups (data_restriction_user, data_restriction_group). The rules of each mode are the
// data-restrictions repository's.
//
//   auto repo = NewDataRestrictionsDatasetRepo(extractor);
//   auto ds = KV_TRY(repo->GetRestrictionByID(ctx, id));      // "dataset not found" (404) when missing
//   KV_CHECK(repo->AddAssociatedRestrictionGroups(tx_ctx, id, kAllowSelect, {7, 8}));
//
// Every operation runs on the context's transaction when it carries one, else on the metadata database
// (the Iterate operations always read committed rows, outside the caller's transaction).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A dataset's restriction mode: one of the four texts below.
using DataAccessRestriction = std::string;
inline const DataAccessRestriction kAllowAll = "allow-all";
inline const DataAccessRestriction kAllowSelect = "allow-select";
inline const DataAccessRestriction kRestrictSelect = "restrict-select";
inline const DataAccessRestriction kRestrictAll = "restrict-all";

// A dataset as its restrictions see it.
struct RestrictedDataset {
  std::uint64_t Id = 0;
  dataset_repo::DataAccessRestriction DataAccessRestriction{};
};

struct ListRestrictionMembersParams {
  dataset_repo::DataAccessRestriction DataAccessRestriction{};
  bool IncludeNotSelected = false;
  std::string Search{};
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
  std::optional<std::vector<std::uint64_t>> ExcludeMemberIDs{};
};

// A group with whether it is selected: the group's keys and "selected".
struct ViewDatasetRestrictionGroup {
  models::Group Group{};
  bool Selected = false;
};
void to_json(nlohmann::ordered_json& j, const ViewDatasetRestrictionGroup& g);
// A user with whether it is selected: the user's keys and "selected".
struct ViewDatasetRestrictionUser {
  models::Users User{};
  bool Selected = false;
};
void to_json(nlohmann::ordered_json& j, const ViewDatasetRestrictionUser& u);

template <class T>
struct MembersPage {
  std::vector<T> rows{};
  std::int64_t total = 0;
};

// One selection row; the callback answers whether to stop.
using SelectionCallback =
    std::function<Result<bool>(std::uint64_t member_id, std::uint64_t dataset_id, const DataAccessRestriction& mode)>;

class DataRestrictionsRepository {
 public:
  virtual ~DataRestrictionsRepository() = default;
  // The dataset's id and mode; a missing one is the "not found" service error "dataset not found".
  virtual Result<RestrictedDataset> GetRestrictionByID(const Ctx& ctx, std::uint64_t id) = 0;
  // Sets the mode and update_date of the dataset; writes the mode into the record. Nothing for id 0.
  virtual Status UpdateDataAccessRestriction(const Ctx& ctx, RestrictedDataset& dataset,
                                             const DataAccessRestriction& mode) = 0;
  // Selects the existing groups (live users) among the ids under the mode; rows already there stay.
  virtual Status AddAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                const DataAccessRestriction& mode,
                                                const std::vector<std::uint64_t>& group_ids) = 0;
  virtual Status AddAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                               const DataAccessRestriction& mode,
                                               const std::vector<std::uint64_t>& user_ids) = 0;
  // Removes the listed members' selection rows under the mode; an empty list does nothing.
  virtual Status RemoveAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                   const DataAccessRestriction& mode,
                                                   const std::vector<std::uint64_t>& group_ids) = 0;
  virtual Status RemoveAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                  const DataAccessRestriction& mode,
                                                  const std::vector<std::uint64_t>& user_ids) = 0;
  // Every group (live user) with its selection flag under the mode; only selected ones unless
  // IncludeNotSelected; search on the search text; total before paging; by name (last name).
  virtual Result<MembersPage<ViewDatasetRestrictionGroup>> ListDataRestrictionGroups(
      const Ctx& ctx, std::uint64_t dataset_id, const ListRestrictionMembersParams& params) = 0;
  virtual Result<MembersPage<ViewDatasetRestrictionUser>> ListDataRestrictionUsers(
      const Ctx& ctx, std::uint64_t dataset_id, const ListRestrictionMembersParams& params) = 0;
  // How many of the listed members are selected under the mode.
  virtual Result<std::int64_t> CountSelectedDataRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                                  const DataAccessRestriction& mode,
                                                                  const std::vector<std::uint64_t>& group_ids) = 0;
  virtual Result<std::int64_t> CountSelectedDataRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                                 const DataAccessRestriction& mode,
                                                                 const std::vector<std::uint64_t>& user_ids) = 0;
  // Calls back once per selection row until the callback stops or fails (its error comes back wrapped).
  virtual Status IterateDataRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                              const DataAccessRestriction& mode, const SelectionCallback& callback) = 0;
  virtual Status IterateDataRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                             const DataAccessRestriction& mode, const SelectionCallback& callback) = 0;
  // Whether the user, or any of the groups, is selected under the mode.
  virtual Result<bool> InRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                          std::uint64_t user_id) = 0;
  virtual Result<bool> InRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                           const std::vector<std::uint64_t>& group_ids) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<DataRestrictionsRepository> NewDataRestrictionsDatasetRepo(
    std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_repo
