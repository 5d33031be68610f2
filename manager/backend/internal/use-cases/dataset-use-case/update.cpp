// Editing datasets.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

// For each rights list, nullopt and an empty list differ: nullopt leaves the stored rows alone, an
// empty list deletes them and adds none.
Status useCase::updateEntity(const Ctx& ctx, const std::optional<std::vector<ar::UsersRights>>& users,
                             const std::optional<std::vector<ar::GroupsRights>>& groups, models::Dataset& dataset,
                             bool with_local) {
  constexpr const char* op = "updateEntity";
  // Must follow the caller's changes to dataset and precede the write, or the stored search text
  // would still describe the old values.
  createSearchField(dataset);
  const std::uint64_t id = dataset.Base.Id;
  return d_.injector->Transaction(ctx, [&](const Ctx& tx) -> Status {
    // Only what the edit owns: a state, error or count a load writes meanwhile stays.
    if (auto s = d_.datasets->UpdateDescription(tx, dataset); !s) return fail(s.error(), op, "Save");
    if (with_local && dataset.Local && dataset.LocalId) {
      if (auto s = d_.datasets->UpdateLocalSchedule(tx, *dataset.LocalId, dataset.Local->ScheduleTime,
                                                    dataset.Local->CronString);
          !s)
        return fail(s.error(), op, "Save");
    }
    // Old rows go first, so the list replaces the stored one instead of adding to it; sharing the
    // transaction ties both halves together.
    if (users) {
      if (auto s = d_.rights_repo->DeleteUsers(tx, ar::kEntityDataset, id); !s)
        return fail(s.error(), op, "DeleteUsers");
      if (auto s = d_.rights_repo->CreateUsers(tx, ar::kEntityDataset, id, *users); !s)
        return fail(s.error(), op, "CreateUsers");
    }
    if (groups) {
      if (auto s = d_.rights_repo->DeleteGroups(tx, ar::kEntityDataset, id); !s)
        return fail(s.error(), op, "DeleteGroups");
      if (auto s = d_.rights_repo->CreateGroups(tx, ar::kEntityDataset, id, *groups); !s)
        return fail(s.error(), op, "CreateGroups");
    }
    return {};
  });
}

namespace {

Error name_taken() { return se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}}).error(); }

}  // namespace

// Returns the dataset as read at the start with the edits applied; it is not read again after the
// write.
Result<models::Dataset> useCase::Update(const UserContext& uc, std::uint64_t id, const RequestUpdate& req) {
  constexpr const char* op = "Update";
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("not enough role rights");
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights");
  // Asked before the first write: an error here refuses the edit, while a failed event after the
  // write is only logged.
  if (auto st = d_.dataset_producer->Broken(); !st) return fail(st.error(), op, "Broken");
  // A kept name skips the lookup, which gets 0 instead of this dataset's id and so could not tell
  // its own row from another's.
  if (req.Name != dataset->Name) {
    auto taken = d_.datasets->AlreadyExists(uc, 0, req.Name);
    if (!taken) return fail(taken.error(), op, "AlreadyExists");
    if (*taken) return std::unexpected(name_taken());
  }
  dataset->Name = req.Name;
  dataset->Comment = req.Comment;
  // Edit right covers name and comment, but the rights lists need full access. Below that level
  // the sent lists are dropped without an error and the stored ones stay.
  const bool full = has->level >= ar::kAccessFull;
  if (auto st = updateEntity(uc, full ? req.Users : std::nullopt, full ? req.Groups : std::nullopt, *dataset, false);
      !st)
    return fail(st.error(), op, "updateEntity");
  // The rows are already written at this point, so a failure must not be answered as if the edit
  // had not happened.
  if (auto st = d_.dataset_producer->EventUpdate(uc, id); !st)
    d_.logs.error(fmt::format("dataset_use_case useCase Update EventUpdate failed: {}", st.error().what()));
  return dataset;
}

Result<models::Dataset> useCase::UpdateLocal(const UserContext& uc, std::uint64_t id, const RequestBody& req) {
  constexpr const char* op = "UpdateLocal";
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("not enough role rights");
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights");
  if (req.Name != dataset->Name) {
    auto taken = d_.datasets->AlreadyExists(uc, 0, req.Name);
    if (!taken) return fail(taken.error(), op, "AlreadyExists");
    if (*taken) return std::unexpected(name_taken());
  }
  dataset->Name = req.Name;
  dataset->Comment = req.Comment;
  // Both schedule values are overwritten with what was sent, not merged. Without a local part they
  // are ignored, and name and comment are still saved.
  if (dataset->Local) {
    dataset->Local->ScheduleTime = req.ScheduleTime;
    dataset->Local->CronString = req.CronString;
  }
  const bool full = has->level >= ar::kAccessFull;
  // The last argument, true, lets updateEntity write the schedule too; Update passes false and
  // leaves it untouched.
  if (auto st = updateEntity(uc, full ? req.Users : std::nullopt, full ? req.Groups : std::nullopt, *dataset, true);
      !st)
    return fail(st.error(), op, "updateEntity");
  return dataset;
}

}  // namespace manager::internal::use_cases::dataset_use_case
