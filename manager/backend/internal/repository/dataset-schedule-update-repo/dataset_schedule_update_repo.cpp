/*
 * Keeps a dataset's update schedule in dataset_update_schedule and its links to scheduler jobs in
 * dataset_update_schedule_schedules, and reads the linked jobs back through
 * view_dataset_update_schedule. Each method takes its database handle from the extractor with the
 * caller's context and starts no transaction of its own. Links and schedule row are written by
 * separate methods, so replacing a whole schedule takes several calls. Database errors come back
 * wrapped in a text that names the method and the step.
 */
#include "manager/backend/internal/repository/dataset-schedule-update-repo/dataset_schedule_update_repo.hpp"

#include <string>
#include <utility>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/pkg/scheduler/storage.hpp"

namespace manager::internal::repository::dataset_schedule_update_repo {

namespace {

namespace pf = ::tools::platform;
using ::tools::db::Value;

using ::manager::pkg::scheduler::StoredTime;
using ::manager::pkg::scheduler::TimeColumn;

// A column that fails to read ends the conversion with its error, which the caller wraps. NULL in
// dataset_id, enabled or timezone_offset_minutes becomes 0, false or 0, so callers can't tell it
// from a stored value of that kind.
Result<DatasetUpdateSchedule> schedule_of(const ::tools::db::Row& row) {
  DatasetUpdateSchedule s;
  s.ID = static_cast<uint64_t>(KV_TRY(row.get<int64_t>("id")));
  s.CreateDate = TimeColumn(row, "create_date");
  s.UpdateDate = TimeColumn(row, "update_date");
  s.DatasetID = static_cast<uint64_t>(KV_TRY(row.get_opt<int64_t>("dataset_id")).value_or(0));
  s.Enabled = KV_TRY(row.get_opt<bool>("enabled")).value_or(false);
  s.StartFrom = TimeColumn(row, "start_from");
  s.TimezoneOffsetMinutes = KV_TRY(row.get_opt<int>("timezone_offset_minutes")).value_or(0);
  return s;
}

class repo final : public Repository {
 public:
  repo(std::shared_ptr<::db_connector::tx::Extractor> extractor, std::shared_ptr<pf::Clock> clock)
      : extractor_(::tools::di::NotNil(std::move(extractor))), clock_(::tools::di::NotNil(std::move(clock))) {}

  Result<std::vector<ScheduledJobAttributes>> GetAssociatedScheduledJobs(const Ctx& ctx, uint64_t dataset_id) override {
    const char* wrap = "dataset_schedule_update_repo repo GetAssociatedScheduledJobs Find failed";
    // The column list is the scheduler package's own because JobFromRow decodes these rows.
    // Without ORDER BY the jobs come in no guaranteed order.
    auto rs = db(ctx).query(ctx,
                            std::string("SELECT ") + ::manager::pkg::scheduler::kJobColumns +
                                " FROM view_dataset_update_schedule WHERE dataset_id = ?",
                            {dataset_id});
    if (!rs) return pf::fail_wrap(rs.error(), wrap);
    std::vector<ScheduledJobAttributes> out;
    out.reserve(rs->rows.size());
    for (const auto& row : rs->rows) {
      auto j = ::manager::pkg::scheduler::JobFromRow(row);
      // One row that can't be decoded fails the whole read; no partial list is returned.
      if (!j) return pf::fail_wrap(j.error(), wrap);
      out.push_back(std::move(*j));
    }
    return out;
  }

  Result<uint64_t> GetDatasetIDByScheduledJob(const Ctx& ctx, uint64_t job_id) override {
    const char* wrap = "dataset_schedule_update_repo repo GetDatasetIDByScheduledJob First failed";
    // The ordering makes the answer stable when several datasets share a job: with datasets 7 and
    // 9 linked to job 3, job 3 gives 7.
    auto rs = db(ctx).query(ctx,
                            "SELECT dataset_id FROM dataset_update_schedule_schedules WHERE schedule_id = ?"
                            " ORDER BY dataset_id LIMIT 1",
                            {job_id});
    if (!rs) return pf::fail_wrap(rs.error(), wrap);
    // A job without a link is an error here, passed on without the wrap text.
    if (rs->rows.empty()) return pf::fail_with(::tools::server_errors::NotFound("schedule not found"));
    auto id = rs->rows.front().get<int64_t>("dataset_id");
    if (!id) return pf::fail_wrap(id.error(), wrap);
    return static_cast<uint64_t>(*id);
  }

  Result<std::optional<DatasetUpdateSchedule>> GetScheduleByDatasetID(const Ctx& ctx, uint64_t dataset_id) override {
    const char* wrap = "dataset_schedule_update_repo repo GetScheduleByDatasetID First failed";
    auto rs = db(ctx).query(ctx,
                            "SELECT id, create_date, update_date, dataset_id, enabled, start_from,"
                            " timezone_offset_minutes FROM dataset_update_schedule WHERE dataset_id = ?"
                            " ORDER BY id LIMIT 1",
                            {dataset_id});
    if (!rs) return pf::fail_wrap(rs.error(), wrap);
    // A dataset without a schedule is an ordinary answer: success with an empty optional, not a
    // not-found error.
    if (rs->rows.empty()) return std::optional<DatasetUpdateSchedule>();
    auto s = schedule_of(rs->rows.front());
    if (!s) return pf::fail_wrap(s.error(), wrap);
    return std::optional<DatasetUpdateSchedule>(std::move(*s));
  }

  Status RemoveAssociatedSchedules(const Ctx& ctx, uint64_t dataset_id) override {
    // The number of deleted rows is not looked at, so a dataset without links also succeeds.
    auto r = db(ctx).exec(ctx, "DELETE FROM dataset_update_schedule_schedules WHERE dataset_id = ?", {dataset_id});
    if (!r)
      return pf::fail_wrap(r.error(), "dataset_schedule_update_repo repo RemoveAssociatedSchedules Delete failed");
    return {};
  }

  Status RemoveDatasetScheduleByDatasetID(const Ctx& ctx, uint64_t dataset_id) override {
    auto r = db(ctx).exec(ctx, "DELETE FROM dataset_update_schedule WHERE dataset_id = ?", {dataset_id});
    if (!r) {
      return pf::fail_wrap(r.error(),
                           "dataset_schedule_update_repo repo RemoveDatasetScheduleByDatasetID Delete failed");
    }
    return {};
  }

  Status SaveAssociatedSchedules(const Ctx& ctx, uint64_t dataset_id,
                                 const std::vector<ScheduledJobAttributes>& jobs) override {
    // Without this return an empty list would leave VALUES with no tuple, which is invalid SQL.
    if (jobs.empty()) return {};
    std::string sql = "INSERT INTO dataset_update_schedule_schedules (dataset_id, schedule_id) VALUES ";
    ::tools::db::Params p;
    p.reserve(jobs.size() * 2);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Placeholders and parameters grow in step: jobs 4 and 5 of dataset 7 give "(?, ?), (?, ?)"
      // with 7, 4, 7, 5.
      sql += i == 0 ? "(?, ?)" : ", (?, ?)";
      p.emplace_back(dataset_id);
      p.emplace_back(jobs[i].Id);
    }
    // Pairs already stored are skipped, so saving only adds: with jobs 1 and 2 linked, saving 2
    // and 3 leaves 1, 2 and 3. To replace the set, call RemoveAssociatedSchedules first. The
    // constraint is named, so renaming it in the schema breaks this statement.
    sql += " ON CONFLICT ON CONSTRAINT pk_dataset_update_schedule_schedules DO NOTHING";
    auto r = db(ctx).exec(ctx, sql, p);
    if (!r) return pf::fail_wrap(r.error(), "dataset_schedule_update_repo repo SaveAssociatedSchedules Save failed");
    return {};
  }

  // Updates by ID when one is set, and inserts when there is none or the update matched no row.
  // The argument is changed only after a statement succeeded, so a failed save leaves it as the
  // caller passed it.
  Status SaveDatasetSchedule(const Ctx& ctx, DatasetUpdateSchedule& s) override {
    const char* wrap = "dataset_schedule_update_repo repo SaveDatasetSchedule Save failed";
    // One clock reading serves both the stored row and the dates put into s, so the two agree.
    Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
    ::db_connector::tx::DB h = db(ctx);
    ::tools::db::Params values;
    values.reserve(7);
    // These five values lead the parameters of both statements, so their order must match both
    // column lists.
    values.emplace_back(s.DatasetID);
    values.emplace_back(s.Enabled);
    values.push_back(StoredTime(s.StartFrom));
    values.emplace_back(s.TimezoneOffsetMinutes);
    values.emplace_back(now);
    if (s.ID != 0) {
      ::tools::db::Params p = values;
      // An unset CreateDate overwrites the stored create_date with the current time; pass the
      // loaded date to keep it.
      p.emplace_back(s.CreateDate.value_or(now));
      p.emplace_back(s.ID);
      auto n = h.exec(ctx,
                      "UPDATE dataset_update_schedule SET dataset_id = ?, enabled = ?, start_from = ?,"
                      " timezone_offset_minutes = ?, update_date = ?, create_date = ? WHERE id = ?",
                      p);
      if (!n) return pf::fail_wrap(n.error(), wrap);
      // No matching row falls through to the insert: a schedule with ID 12 whose row is gone is
      // created again as 12.
      if (*n > 0) {
        s.UpdateDate = now;
        if (!s.CreateDate) s.CreateDate = now;
        return {};
      }
    }
    ::tools::db::Params p = values;
    p.emplace_back(s.CreateDate.value_or(now));
    std::string sql =
        "INSERT INTO dataset_update_schedule (dataset_id, enabled, start_from, timezone_offset_minutes, update_date,"
        " create_date";
    if (s.ID != 0) {
      // The id goes last, behind create_date, as in the column list.
      p.emplace_back(s.ID);
      sql += ", id) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
    } else {
      sql += ") VALUES (?, ?, ?, ?, ?, ?) RETURNING id";
    }
    auto row = h.query_row(ctx, sql, p);
    if (!row) return pf::fail_wrap(row.error(), wrap);
    auto id = row->get<int64_t>("id");
    if (!id) return pf::fail_wrap(id.error(), wrap);
    s.ID = static_cast<uint64_t>(*id);
    s.UpdateDate = now;
    if (!s.CreateDate) s.CreateDate = now;
    return {};
  }

 private:
  ::db_connector::tx::DB db(const Ctx& ctx) const { return extractor_->ExtractDB(ctx); }

  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
  std::shared_ptr<pf::Clock> clock_;
};

}  // namespace

std::shared_ptr<Repository> NewDatasetScheduleRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                                   std::shared_ptr<pf::Clock> clock) {
  return std::make_shared<repo>(std::move(extractor), std::move(clock));
}

}  // namespace manager::internal::repository::dataset_schedule_update_repo
