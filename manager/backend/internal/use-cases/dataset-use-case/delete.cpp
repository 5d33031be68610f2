// Deleting datasets.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

// Cleans up the cache side of a dataset whose record is already gone. A dataset without a local
// part has nothing there, so that case succeeds at once.
Status useCase::dropCacheTable(const Ctx& ctx, const std::optional<models::DatasetLocal>& local) {
  if (!local) return {};
  // An empty name means no current table to drop; the pending collection is still dropped below,
  // since it is tracked separately.
  if (!local->CollectionName.empty()) {
    if (auto st = d_.cache->Drop(ctx, local->CollectionName); !st) return fail(st.error(), "dropCacheTable", "Drop");
  }
  if (auto st = d_.importer->DropCachedPendingCollection(ctx, local); !st)
    return fail(st.error(), "dropCacheTable", "DropCachedPendingCollection");
  return {};
}

// Role, access and password are checked once for the whole request, then each dataset is deleted
// in its own transaction. A failure returns at once: datasets handled earlier stay deleted, later
// ones are untouched.
Status useCase::Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids, const std::string& password) {
  constexpr const char* op = "Delete";
  const auto* info = uc.CurrentUserInfo();
  if (!d_.role_model->HasRoleAccess(info, kMaskChange)) return forbidden("not enough role rights");
  auto all =
      d_.access->HasAllAccessRights(uc, {.Entity = ar::kEntityDataset, .EntityIds = ids, .Right = ar::kAccessFull});
  if (!all) return fail(all.error(), op, "HasAllAccessRights");
  // One id without full access refuses the whole list before anything is removed.
  if (!all->allowed) return forbidden("not enough access rights");
  dsr::ListParams list;
  list.IncludeIds = ids;
  list.OrderBy = "id";
  auto page = d_.datasets->ListWithColumns(uc, list, std::nullopt, std::nullopt);
  if (!page) return fail(page.error(), op, "ListWithColumns");
  bool confirmed = false;
  // A password that is given must pass, even if no listed dataset is locked. Without one, only
  // unlocked datasets can be deleted.
  if (!password.empty()) {
    if (auto st = check_password(uc, password, op); !st) return st;
    confirmed = true;
  }

  for (auto& dataset : page->Rows) {
    const std::uint64_t id = dataset.Base.Id;
    // Asked before every transaction, so a broken producer stops the loop before records vanish
    // whose events could not be sent.
    if (auto st = d_.column_producer->Broken(); !st) return fail(st.error(), op, "Broken");
    std::vector<models::Column> removed;
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (dataset.DatasetLock) {
        // A locked dataset needs a confirmed password and either the lock's owner or a super user.
        // With owner 7, user 7 without a password is refused, and so is user 9 with one unless a
        // super user.
        const bool lock_owner = info->user_id && *info->user_id == dataset.DatasetLock->OwnerId;
        if (!confirmed || (!info->is_super_user && !lock_owner)) return forbidden("not enough access rights");
        if (auto s = d_.datasets->UnlockForDelete(tx, dataset.DatasetLock->OwnerId, id); !s)
          return fail(s.error(), op, "UnlockForDelete");
      }
      if (auto s = d_.rights_repo->DeleteUsers(tx, ar::kEntityDataset, id); !s)
        return fail(s.error(), op, "DeleteUsers");
      if (auto s = d_.rights_repo->DeleteGroups(tx, ar::kEntityDataset, id); !s)
        return fail(s.error(), op, "DeleteGroups");
      if (auto s = d_.rights_repo->DeleteOwner(tx, ar::kEntityDataset, id); !s)
        return fail(s.error(), op, "DeleteOwner");
      // Fetched while the schedules still exist; the ids are needed afterwards to remove the jobs
      // from the scheduler.
      auto jobs = d_.schedules->GetAssociatedScheduledJobs(tx, id);
      if (!jobs) return fail(jobs.error(), op, "GetAssociatedScheduledJobs");
      if (auto s = d_.schedules->RemoveAssociatedSchedules(tx, id); !s)
        return fail(s.error(), op, "RemoveAssociatedSchedules");
      for (const auto& job : *jobs) {
        if (auto s = d_.scheduler->RemoveJob(tx, job.Id); !s) return fail(s.error(), op, "RemoveJob");
      }
      if (auto s = d_.schedules->RemoveDatasetScheduleByDatasetID(tx, id); !s)
        return fail(s.error(), op, "RemoveDatasetScheduleByDatasetID");
      // The local part names the cache tables dropped after the commit.
      if (dataset.LocalId && !dataset.Local) {
        // Without this, dropCacheTable would see no local part and leave the tables behind.
        auto local = d_.datasets->GetLocal(tx, *dataset.LocalId);
        if (!local) return fail(local.error(), op, "GetLocal");
        dataset.Local = std::move(*local);
      }
      auto gone = d_.datasets->Delete(tx, dataset);
      if (!gone) return fail(gone.error(), op, "Delete");
      removed = std::move(*gone);
      return {};
    });
    if (!st) return fail(st.error(), op, "Transaction");

    // Events only for the column rows that went: columns kept for other datasets still exist.
    for (const auto& c : removed) {
      // Sent after the commit, so a rollback announces nothing. A failed event is only logged,
      // because the rows can no longer be brought back.
      if (auto s = d_.column_producer->EventDelete(uc, c.Base.Id); !s)
        d_.logs.error(fmt::format("dataset_use_case useCase Delete EventDelete failed: {}", s.error().what()));
    }
    if (auto s = d_.dataset_producer->EventDelete(uc, id); !s)
      d_.logs.error(fmt::format("dataset_use_case useCase Delete EventDelete failed: {}", s.error().what()));
    if (auto s = dropCacheTable(uc, dataset.Local); !s) return fail(s.error(), op, "dropCacheTable");
    audit(uc, "DatasetDelete", id, dataset.Name);
  }
  return {};
}

}  // namespace manager::internal::use_cases::dataset_use_case
