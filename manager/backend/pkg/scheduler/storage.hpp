#pragma once
// The jobs' storage: table scheduled_job_attributes of the metadata database. Every operation runs on the
// transaction the context carries, else on the base handle (the extractor decides).
//
//   auto repo = scheduler::NewJobStorageRepo(extractor, clock);
//   auto id = repo->Save(tx_ctx, record);                     // inserted; the id set answers an update
//   auto due = repo->FetchNearest(ctx, now + std::chrono::hours(1));

#include <memory>
#include <optional>
#include <vector>

#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/pkg/scheduler/models.hpp"

namespace manager::pkg::scheduler {

using ::tools::platform::Ctx;

class JobStorageRepo {
 public:
  virtual ~JobStorageRepo() = default;
  virtual Status Delete(const Ctx& ctx, uint64_t id) = 0;
  // Rows with a next fire time at most until, in the database's order.
  virtual Result<std::vector<ScheduledJobAttributes>> FetchNearest(const Ctx& ctx, Time until) = 0;
  // The row, or nullopt when there is none.
  virtual Result<std::optional<ScheduledJobAttributes>> GetByID(const Ctx& ctx, uint64_t id) = 0;
  // Inserts the record, or overwrites the row its id names; answers the id.
  virtual Result<uint64_t> Save(const Ctx& ctx, const ScheduledJobAttributes& record) = 0;
  // last_fire_time_utc takes the row's next fire time, which takes the params' one, in one statement.
  virtual Status Update(const Ctx& ctx, uint64_t id, const UpdateParams& params) = 0;
  virtual Status UpdateState(const Ctx& ctx, uint64_t id, const std::string& state) = 0;
};

std::shared_ptr<JobStorageRepo> NewJobStorageRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                                  std::shared_ptr<::tools::platform::Clock> clock);

// The column list of a job row (also the first columns of view_dataset_update_schedule).
extern const char* const kJobColumns;
// A job from a row that holds kJobColumns.
Result<ScheduledJobAttributes> JobFromRow(const ::tools::db::Row& row);

// Time columns in storage: an unset time is written as the zero instant (year 1), and a column holding
// NULL or a time outside the nanosecond range reads as unset.
::tools::db::Value StoredTime(const std::optional<Time>& t);
std::optional<Time> TimeColumn(const ::tools::db::Row& row, const char* column);

}  // namespace manager::pkg::scheduler
