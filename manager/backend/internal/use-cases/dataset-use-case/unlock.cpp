// Unlocking and state polling.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

// Needs the role, edit right on the dataset, the caller's password, and then either super user
// rank or ownership of the lock. The password is verified before the lock is looked at, so a wrong
// one is an error even for a dataset that isn't locked.
Status useCase::Unlock(const UserContext& uc, std::uint64_t id, const std::string& password) {
  constexpr const char* op = "Unlock";
  const auto* info = uc.CurrentUserInfo();
  if (!d_.role_model->HasRoleAccess(info, kMaskChange)) return forbidden("not enough role rights");
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough role rights");
  if (auto st = check_password(uc, password, op); !st) return st;
  // Nothing to remove without a lock.
  if (!dataset->DatasetLock) return {};
  // The removal is keyed by the lock's owner, not the caller: when a super user with id 1 unlocks
  // what user 7 locked, the repository call gets 7.
  const std::uint64_t lock_owner = dataset->DatasetLock->OwnerId;
  // A caller without a user id never counts as the owner.
  const bool is_lock_owner = info->user_id && *info->user_id == lock_owner;
  if (!info->is_super_user && !is_lock_owner) return forbidden("not enough access rights");
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    if (auto s = d_.datasets->UnlockForDelete(tx, lock_owner, id); !s) return fail(s.error(), op, "UnlockForDelete");
    return {};
  });
  if (!st) return fail(st.error(), op, "Transaction");
  return {};
}

Result<std::vector<models::Dataset>> useCase::PingState(const UserContext& uc, const PingStateRequest& req) {
  constexpr const char* op = "PingState";
  const auto* info = uc.CurrentUserInfo();
  if (!info || !info->user_id) return forbidden("");
  // Only the datasets the caller may read answer.
  auto levels = d_.access->GetAccessRightsMap(uc, {.Entity = ar::kEntityDataset, .EntityIds = req.Ids});
  if (!levels) return fail(levels.error(), op, "GetAccessRightsMap");
  std::vector<std::uint64_t> readable;
  // Ids without read right are left out without an error, so the answer can be shorter than the
  // request: ids 3, 5, 9 with no right on 5 give 3 and 9.
  for (std::uint64_t id : req.Ids) {
    auto it = levels->find(id);
    if (it != levels->end() && it->second >= ar::kAccessRead) readable.push_back(id);
  }
  if (readable.empty()) return std::vector<models::Dataset>{};
  auto rows = d_.datasets->ListLocal(uc, readable);
  if (!rows) return fail(rows.error(), op, "ListLocal");
  return rows;
}

}  // namespace manager::internal::use_cases::dataset_use_case
