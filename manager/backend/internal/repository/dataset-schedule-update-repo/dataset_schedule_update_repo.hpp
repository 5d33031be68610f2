#pragma once
// What ties scheduled jobs to datasets: each dataset's schedule settings (dataset_update_schedule), the
// links between a dataset and its jobs (dataset_update_schedule_schedules) and the dataset's jobs read
// through view_dataset_update_schedule. Every operation runs on the transaction its context carries, else
// on the base handle.
//
//   auto repo = dataset_schedule_update_repo::NewDatasetScheduleRepo(extractor, clock);
//   KV_CHECK(repo->SaveAssociatedSchedules(tx_ctx, dataset_id, jobs));
//   auto dataset = repo->GetDatasetIDByScheduledJob(ctx, job_id);   // 404 "schedule not found" without a link

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/pkg/scheduler/models.hpp"

namespace manager::internal::repository::dataset_schedule_update_repo {

using ::manager::pkg::scheduler::ScheduledJobAttributes;
using ::manager::pkg::scheduler::Time;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// One row of dataset_update_schedule.
struct DatasetUpdateSchedule {
  uint64_t ID = 0;
  std::optional<Time> CreateDate;
  std::optional<Time> UpdateDate;
  uint64_t DatasetID = 0;
  bool Enabled = false;
  std::optional<Time> StartFrom;
  // UTC = local time + offset.
  int TimezoneOffsetMinutes = 0;
};

// A row of view_dataset_update_schedule: a stored job and its dataset.
struct ViewDatasetUpdateSchedule : ScheduledJobAttributes {
  uint64_t DatasetID = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // The dataset's jobs, in the database's order (none: an empty list).
  virtual Result<std::vector<ScheduledJobAttributes>> GetAssociatedScheduledJobs(const Ctx& ctx,
                                                                                 uint64_t dataset_id) = 0;
  // The dataset a job belongs to (the lowest dataset id of its links); none: 404 "schedule not found".
  virtual Result<uint64_t> GetDatasetIDByScheduledJob(const Ctx& ctx, uint64_t job_id) = 0;
  // The dataset's schedule with the lowest id, or nullopt.
  virtual Result<std::optional<DatasetUpdateSchedule>> GetScheduleByDatasetID(const Ctx& ctx, uint64_t dataset_id) = 0;
  virtual Status RemoveAssociatedSchedules(const Ctx& ctx, uint64_t dataset_id) = 0;
  virtual Status RemoveDatasetScheduleByDatasetID(const Ctx& ctx, uint64_t dataset_id) = 0;
  // One link per job in one statement; existing pairs stay; an empty list writes nothing.
  virtual Status SaveAssociatedSchedules(const Ctx& ctx, uint64_t dataset_id,
                                         const std::vector<ScheduledJobAttributes>& jobs) = 0;
  // Inserts the schedule when its ID is unset or names no row (the new ID written back), else overwrites
  // every column of that row.
  virtual Status SaveDatasetSchedule(const Ctx& ctx, DatasetUpdateSchedule& schedule) = 0;
};

std::shared_ptr<Repository> NewDatasetScheduleRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                                   std::shared_ptr<::tools::platform::Clock> clock);

}  // namespace manager::internal::repository::dataset_schedule_update_repo
