// Reloads by hand and on a schedule, and the reload schedules.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace sched = ::manager::pkg::scheduler;
using models::DatasetState;

// Starts a reload and returns without waiting for the load to end. The role is checked first, then
// the edit right on this dataset, and just then is the row read.
Status useCase::UpdateData(const UserContext& uc, std::uint64_t id) {
  constexpr const char* op = "UpdateData";
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("not enough role rights");
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights");
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  if (dataset->DatasetType != models::dataset_type::kLocal) return bad_request("Can update only local datasets");

  // The guard: only the caller whose start moved the row into loading (with its new pending table) loads.
  const Ctx start = uc.ctx().without_cancel().with_timeout(kReloadStartTimeout);
  // The result has three outcomes: an error when the start failed, false when the dataset was not
  // moved into loading, and true when this call began the load. The context drops the request's
  // cancellation but has its own time limit, so a client that leaves cannot break off a start
  // halfway.
  auto started = d_.importer->StartReload(start, id, static_cast<int>(models::LoadDataType::ManualReload));
  if (!started) {
    // The start error's text stays on the dataset, as after a scheduled reload.
    const Ctx after = uc.ctx().without_cancel().with_timeout(kAfterFailureTimeout);
    // This write gets a fresh context, since the one used for the start may be the very thing that
    // ran out. The browsers are told after the state is stored, so a page that reads the dataset
    // on the event finds the error there.
    auto stored = d_.datasets->UpdateState(after, id, DatasetState::Error, started.error().what());
    if (!stored) return fail(stored.error(), op, "UpdateState");
    d_.browsers->BroadcastDatasetStateChanged(id, static_cast<int>(DatasetState::Error));
    return fail(started.error(), op, "StartLoadData");
  }
  // A load that is already running counts as success for the caller, but it leaves no audit entry
  // because this call changed nothing.
  if (!*started) return {};
  audit(uc, "DatasetUpdateData", id, dataset->Name);
  return {};
}

// Replaces the whole schedule of a dataset: the old jobs and links go, and the given ones take
// their place. The argument is also an output, as it receives the stored record's id, the dataset
// id and the ids of the added jobs.
Status useCase::ScheduleUpdateData(const UserContext& uc, DatasetUpdateSchedule& schedule) {
  constexpr const char* op = "ScheduleUpdateData";
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange))
    return forbidden("not enough role rights for dataset");
  auto has = has_access(uc, schedule.DatasetID, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights for dataset");
  if (auto d = d_.datasets->GetByID(uc, schedule.DatasetID); !d) return fail(d.error(), op, "GetByID");

  auto stored = d_.schedules->GetScheduleByDatasetID(uc, schedule.DatasetID);
  if (!stored) return fail(stored.error(), op, "GetScheduleByDatasetID");
  // An existing schedule record hands its id to the new one; without a stored record the caller's
  // value stays.
  if (*stored) schedule.DatasetSchedule.ID = (*stored)->ID;
  schedule.DatasetSchedule.DatasetID = schedule.DatasetID;
  // The old jobs are found through their links to the dataset, so they are collected before the
  // transaction removes those links.
  auto old_jobs = d_.schedules->GetAssociatedScheduledJobs(uc, schedule.DatasetID);
  if (!old_jobs) return fail(old_jobs.error(), op, "GetAssociatedScheduledJobs");

  // The removals and additions run on the same transaction context. The first error leaves the
  // lambda at once, and Transaction hands it back in st.
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    for (const auto& job : *old_jobs) {
      if (auto s = d_.scheduler->RemoveJob(tx, job.Id); !s) return fail(s.error(), op, "RemoveJob");
    }
    if (auto s = d_.schedules->RemoveDatasetScheduleByDatasetID(tx, schedule.DatasetID); !s)
      return fail(s.error(), op, "RemoveDatasetScheduleByDatasetID");
    if (auto s = d_.schedules->RemoveAssociatedSchedules(tx, schedule.DatasetID); !s)
      return fail(s.error(), op, "RemoveAssociatedSchedules");
    for (auto& job : schedule.ScheduledJobs) {
      auto added = d_.scheduler->AddJob(tx, job);
      if (!added) {
        // A schedule whose time has already passed is the caller's mistake, so it is answered as a
        // bad request with a readable message; other errors take the ordinary path through fail.
        if (added.error().is<sched::ErrJobHasNoNextFireTime>())
          return std::unexpected(se::BadRequest("scheduled job has no next fire time", added.error()).error());
        return fail(added.error(), op, "AddJob");
      }
      // The links saved next need the scheduler's ids, so every job must be added before
      // SaveAssociatedSchedules runs.
      job.Id = *added;
    }
    if (auto s = d_.schedules->SaveAssociatedSchedules(tx, schedule.DatasetID, schedule.ScheduledJobs); !s)
      return fail(s.error(), op, "SaveAssociatedSchedules");
    if (auto s = d_.schedules->SaveDatasetSchedule(tx, schedule.DatasetSchedule); !s)
      return fail(s.error(), op, "SaveDatasetSchedule");
    return {};
  });
  if (!st) return fail(st.error(), op, "Transaction");
  return {};
}

// Needs the role mask for changes, as the writing method does, but just the read right on the
// dataset itself.
Result<DatasetUpdateSchedule> useCase::GetScheduleUpdateInfo(const UserContext& uc, std::uint64_t id) {
  constexpr const char* op = "GetScheduleUpdateInfo";
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange))
    return forbidden("not enough role rights for dataset");
  auto has = has_access(uc, id, ar::kAccessRead, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights for dataset");
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  auto jobs = d_.schedules->GetAssociatedScheduledJobs(uc, id);
  if (!jobs) return fail(jobs.error(), op, "GetAssociatedScheduledJobs");

  DatasetUpdateSchedule out;
  out.DatasetID = id;
  out.Dataset = std::move(*dataset);
  // The earliest next run of the dataset's jobs.
  for (const auto& job : *jobs) {
    auto next = d_.scheduler->GetNextFireTime(job);
    if (!next) return fail(next.error(), op, "GetNextFireTime");
    // Jobs without a coming run are passed over. With next runs at 10:00, none and 08:00, the
    // value goes from 10:00 to 08:00; if no job has one, NextFireTime stays empty.
    if (next->has && next->at && (!out.NextFireTime || *next->at < *out.NextFireTime)) out.NextFireTime = next->at;
  }
  // Moved after the loop, which still reads the list.
  out.ScheduledJobs = std::move(*jobs);
  auto stored = d_.schedules->GetScheduleByDatasetID(uc, id);
  if (!stored) return fail(stored.error(), op, "GetScheduleByDatasetID");
  // This flag lets the reader tell a stored schedule from the default-constructed DatasetSchedule
  // that is left when no record exists.
  out.HasSchedule = stored->has_value();
  if (*stored) out.DatasetSchedule = **stored;
  return out;
}

// The scheduler's entry point, with no user and so no rights check. Once the job's dataset is
// known, each outcome (skipped, failed or started) goes through FinalizeJob, which gets the start
// error or nothing. The job is finalized when the load has been started, not when it has ended.
Status useCase::PerformScheduledUpdate(const Ctx& ctx, std::uint64_t job_id) {
  constexpr const char* op = "PerformScheduledUpdate";
  auto dataset_id = d_.schedules->GetDatasetIDByScheduledJob(ctx, job_id);
  if (!dataset_id) {
    // The job outlived its link (the schedule was replaced): it removes itself.
    if (auto st = d_.scheduler->RemoveJob(ctx, job_id); !st) return fail(st.error(), op, "RemoveJob");
    return fail(dataset_id.error(), op, "GetDatasetIDByScheduledJob");
  }
  const std::uint64_t id = *dataset_id;
  auto started = d_.importer->StartReload(ctx, id, static_cast<int>(models::LoadDataType::ScheduledReload));
  // A load already in progress is no failure of the job, so it is logged and finalized without an
  // error.
  if (started && !*started) {
    d_.logs.info(fmt::format(
        "datasetUpdateScheduleDBJobStorage MakeScheduledUpdateTask: dataset [{}] is already updating skipping "
        "scheduled update",
        id));
    if (auto st = d_.scheduler->FinalizeJob(job_id, std::nullopt); !st) return fail(st.error(), op, "FinalizeJob");
    return {};
  }
  if (!started) {
    const auto& start = started;
    // The start may have failed because ctx was cancelled or timed out, so the error state is
    // written on a context that no longer follows it.
    const Ctx after = ctx.without_cancel().with_timeout(kAfterFailureTimeout);
    // Unlike in UpdateData, a failed state write is logged and does not return, because the job
    // must still be finalized below. Browsers hear of the error state just when it was really
    // stored.
    if (auto stored = d_.datasets->UpdateState(after, id, DatasetState::Error, start.error().what()); !stored) {
      d_.logs.error(
          fmt::format("dataset_use_case useCase PerformScheduledUpdate UpdateState failed: {}", stored.error().what()));
    } else {
      d_.browsers->BroadcastDatasetStateChanged(id, static_cast<int>(DatasetState::Error));
    }
    // The job receives the start error, and the caller gets the same error afterwards unless
    // finalizing itself fails.
    if (auto st = d_.scheduler->FinalizeJob(job_id, start.error()); !st) return fail(st.error(), op, "FinalizeJob");
    return fail(start.error(), op, "StartLoadData");
  }
  if (auto st = d_.scheduler->FinalizeJob(job_id, std::nullopt); !st) return fail(st.error(), op, "FinalizeJob");
  return {};
}

}  // namespace manager::internal::use_cases::dataset_use_case
