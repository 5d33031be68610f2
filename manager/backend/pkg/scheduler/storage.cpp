/*
 * Maps scheduled jobs to and from rows of scheduled_job_attributes and runs the SQL for them.
 * Writes turn a record into a positional parameter list, so the order of the values must follow
 * the order of the placeholders, while reads go through JobFromRow, which finds columns by name.
 * StoredTime and TimeColumn are two halves of one convention for unset times, and the due-job
 * query depends on it. Each repository method takes its handle from the context it is given and
 * returns a database error wrapped with the method's name.
 */
#include "manager/backend/pkg/scheduler/storage.hpp"

#include <utility>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::pkg::scheduler {

namespace {

namespace pf = ::tools::platform;
namespace rdb = ::db_connector::tx;
using ::tools::db::Value;

// The zero instant that stands for "unset" in storage (both time column types read it so).
const char* const kZeroTime = "0001-01-01 00:00:00+00";

// Keeps two cases apart: a failed read is passed on as an error, while a column that holds no
// value yields the fallback. JobFromRow relies on this to load rows whose optional columns were
// never filled.
template <class T>
Result<T> value_or(const ::tools::db::Row& row, const char* column, T fallback) {
  auto r = row.get_opt<T>(column);
  if (!r) return std::unexpected(r.error());
  return r->value_or(fallback);
}

::tools::db::Params params_of(const UpdateParams& u, Time now, uint64_t id) {
  ::tools::db::Params p;
  // The order here is the order of the six placeholders in Update's statement: next time, its
  // flag, error text, counter increment, update date, id. The two have to change together, since
  // nothing ties a value to its column by name.
  p.reserve(6);
  p.push_back(StoredTime(u.NextFireTime));
  p.emplace_back(u.HasNextFireTime);
  // A run without an error writes the empty string, so the text of an earlier failure is cleared
  // rather than kept.
  p.emplace_back(u.Err ? u.Err->what() : std::string());
  // The statement adds this number to the stored counter, so 0 leaves the count as it is and 1
  // records one more execution.
  p.emplace_back(int64_t{u.IncreaseExecutionCounter ? 1 : 0});
  p.emplace_back(now);
  p.emplace_back(id);
  return p;
}

// Holds no job data of its own, only the shared extractor and clock, so what one call writes is
// seen by another only through the database. Timestamps for update_date come from the injected
// clock, not from the database's own time.
class jobStorageRepo final : public JobStorageRepo {
 public:
  jobStorageRepo(std::shared_ptr<rdb::Extractor> extractor, std::shared_ptr<pf::Clock> clock)
      : extractor_(::tools::di::NotNil(std::move(extractor))), clock_(::tools::di::NotNil(std::move(clock))) {}

  // The number of affected rows is not looked at, so deleting an id that has no row also succeeds.
  // Update and UpdateState behave the same way.
  Status Delete(const Ctx& ctx, uint64_t id) override {
    auto r = db(ctx).exec(ctx, "DELETE FROM scheduled_job_attributes WHERE id = ?", {id});
    if (!r) return pf::fail_wrap(r.error(), "JobStorageRepo Delete failed");
    return {};
  }

  Result<std::vector<ScheduledJobAttributes>> FetchNearest(const Ctx& ctx, Time until) override {
    // The has_next_fire_time test is needed besides the comparison: a job without a next time is
    // stored with year 1, which is earlier than any realistic until and would otherwise count as
    // due.
    auto rs = db(ctx).query(ctx,
                            std::string("SELECT ") + kJobColumns +
                                " FROM scheduled_job_attributes WHERE next_fire_time_utc <= ? AND has_next_fire_time",
                            {until});
    if (!rs) return pf::fail_wrap(rs.error(), "JobStorageRepo FetchNearest failed");
    std::vector<ScheduledJobAttributes> out;
    out.reserve(rs->rows.size());
    for (const auto& row : rs->rows) {
      auto j = JobFromRow(row);
      // One row that cannot be converted fails the whole call, and the jobs already collected are
      // dropped.
      if (!j) return pf::fail_wrap(j.error(), "JobStorageRepo FetchNearest failed");
      out.push_back(std::move(*j));
    }
    return out;
  }

  Result<std::optional<ScheduledJobAttributes>> GetByID(const Ctx& ctx, uint64_t id) override {
    auto rs =
        db(ctx).query(ctx, std::string("SELECT ") + kJobColumns + " FROM scheduled_job_attributes WHERE id = ?", {id});
    if (!rs) return pf::fail_wrap(rs.error(), "JobStorageRepo GetByID failed");
    // A missing row is a successful result with an empty optional, so callers have to check twice:
    // first for an error, then for a row.
    if (rs->rows.empty()) return std::optional<ScheduledJobAttributes>();
    auto j = JobFromRow(rs->rows.front());
    if (!j) return pf::fail_wrap(j.error(), "JobStorageRepo GetByID failed");
    return std::optional<ScheduledJobAttributes>(std::move(*j));
  }

  // Works as an update that falls back to an insert. With id 7 it first updates row 7, and if no
  // row was affected it inserts a row with id 7. With id 0 it goes straight to the insert and the
  // database assigns the id.
  Result<uint64_t> Save(const Ctx& ctx, const ScheduledJobAttributes& r) override {
    Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
    ::tools::db::Params values;
    // These 17 values are shared by both statements and follow the column order of each. The
    // update appends the id (18 in total); the insert appends create_date (18) and, if set, the id
    // (19).
    values.reserve(20);
    values.emplace_back(r.Enabled);
    values.emplace_back(r.SchedulerTrigger);
    values.emplace_back(r.CronTriggerCronExpressionWithTzOffset);
    values.emplace_back(r.CronTriggerStep);
    values.push_back(StoredTime(r.TimeTriggerTimestampUTC));
    values.emplace_back(r.IntervalTriggerNS);
    values.emplace_back(r.LastError);
    values.push_back(StoredTime(r.LastFireTimeUTC));
    values.push_back(StoredTime(r.NextFireTimeUTC));
    values.emplace_back(r.HasNextFireTime);
    values.push_back(StoredTime(r.FromTime));
    values.push_back(StoredTime(r.UntilTime));
    values.emplace_back(r.SavedTimezoneOffsetMinutes);
    values.emplace_back(r.State);
    values.emplace_back(r.MisfireGraceTime);
    values.emplace_back(r.NumberOfExecutions);
    values.emplace_back(now);
    // One handle serves both statements, so the fallback insert runs in the same place as the
    // update before it.
    rdb::DB h = db(ctx);
    if (r.Id != 0) {
      ::tools::db::Params p = values;
      // create_date is not among the updated columns, so overwriting a row keeps its stored
      // creation date even if the record carries another one.
      p.push_back(r.Id);
      auto n = h.exec(ctx,
                      "UPDATE scheduled_job_attributes SET enabled = ?, scheduler_trigger = ?,"
                      " cron_trigger_cron_expression_with_tz_offset = ?, cron_trigger_step = ?,"
                      " time_trigger_timestamp_utc = ?, interval_trigger_ns = ?, last_error = ?,"
                      " last_fire_time_utc = ?, next_fire_time_utc = ?, has_next_fire_time = ?, from_time = ?,"
                      " until_time = ?, saved_timezone_offset_minutes = ?, state = ?, misfire_grace_time = ?,"
                      " number_of_executions = ?, update_date = ? WHERE id = ?",
                      p);
      if (!n) return pf::fail_wrap(n.error(), "JobStorageRepo Save failed");
      // Zero affected rows means that no row has this id yet, and control falls through to the
      // insert.
      if (*n > 0) return r.Id;
    }
    ::tools::db::Params p = values;
    // A creation date already in the record is kept; otherwise the row gets the same instant as
    // its update_date.
    p.emplace_back(r.CreateDate.value_or(now));
    std::string sql =
        "INSERT INTO scheduled_job_attributes (enabled, scheduler_trigger, cron_trigger_cron_expression_with_tz_offset,"
        " cron_trigger_step, time_trigger_timestamp_utc, interval_trigger_ns, last_error, last_fire_time_utc,"
        " next_fire_time_utc, has_next_fire_time, from_time, until_time, saved_timezone_offset_minutes, state,"
        " misfire_grace_time, number_of_executions, update_date, create_date";
    if (r.Id != 0) {
      // The id goes last because the column list is extended at its end too.
      p.push_back(r.Id);
      sql += ", id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
    } else {
      sql += ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
    }
    auto row = h.query_row(ctx, sql, p);
    if (!row) return pf::fail_wrap(row.error(), "JobStorageRepo Save failed");
    auto id = row->get<int64_t>("id");
    if (!id) return pf::fail_wrap(id.error(), "JobStorageRepo Save failed");
    return static_cast<uint64_t>(*id);
  }

  // The assignments read the row as it was before the statement, as standard SQL defines. A row
  // with next time 12:00 and params of 12:05 ends with last 12:00 and next 12:05, without a
  // separate read. The counter is likewise raised inside the database.
  Status Update(const Ctx& ctx, uint64_t id, const UpdateParams& u) override {
    Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
    auto r = db(ctx).exec(ctx,
                          "UPDATE scheduled_job_attributes SET last_fire_time_utc = next_fire_time_utc,"
                          " next_fire_time_utc = ?, has_next_fire_time = ?, last_error = ?,"
                          " number_of_executions = number_of_executions + ?, update_date = ? WHERE id = ?",
                          params_of(u, now, id));
    if (!r) return pf::fail_wrap(r.error(), "JobStorageRepo Update failed");
    return {};
  }

  // Touches only the state and update_date, leaving fire times, the counter and the last error
  // alone.
  Status UpdateState(const Ctx& ctx, uint64_t id, const std::string& state) override {
    Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
    auto r = db(ctx).exec(ctx, "UPDATE scheduled_job_attributes SET state = ?, update_date = ? WHERE id = ?",
                          {state, now, id});
    if (!r) return pf::fail_wrap(r.error(), "JobStorageRepo UpdateState failed");
    return {};
  }

 private:
  rdb::DB db(const Ctx& ctx) const { return extractor_->ExtractDB(ctx); }

  std::shared_ptr<rdb::Extractor> extractor_;
  std::shared_ptr<pf::Clock> clock_;
};

}  // namespace

// JobFromRow looks columns up by name, so a field added there needs its column here as well, or
// queries built from this list will not deliver it.
const char* const kJobColumns =
    "id, create_date, update_date, scheduler_trigger, cron_trigger_cron_expression_with_tz_offset,"
    " time_trigger_timestamp_utc, interval_trigger_ns, last_error, next_fire_time_utc, last_fire_time_utc,"
    " has_next_fire_time, saved_timezone_offset_minutes, cron_trigger_step, enabled, from_time, until_time, state,"
    " number_of_executions, misfire_grace_time";

// The unset case is passed as text because year 1 lies outside what a 64-bit nanosecond count can
// express (about 292 years either side of 1970).
Value StoredTime(const std::optional<Time>& t) { return t ? Value(*t) : Value(kZeroTime); }

// Has no way to report an error: an absent column or a value of another type gives the same empty
// result as an unset time.
std::optional<Time> TimeColumn(const ::tools::db::Row& row, const char* column) {
  const Value* v = row.find(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = v->get_if<::tools::db::Time>()) return *t;
  return std::nullopt;
}

// Only the id is mandatory. The other plain columns have fallbacks, and the time columns become
// empty optionals, so a sparsely filled row still loads.
Result<ScheduledJobAttributes> JobFromRow(const ::tools::db::Row& row) {
  ScheduledJobAttributes j;
  j.Id = static_cast<uint64_t>(KV_TRY(row.get<int64_t>("id")));
  j.CreateDate = TimeColumn(row, "create_date");
  j.UpdateDate = TimeColumn(row, "update_date");
  j.SchedulerTrigger = KV_TRY(value_or<std::string>(row, "scheduler_trigger", ""));
  j.CronTriggerCronExpressionWithTzOffset =
      KV_TRY(value_or<std::string>(row, "cron_trigger_cron_expression_with_tz_offset", ""));
  j.TimeTriggerTimestampUTC = TimeColumn(row, "time_trigger_timestamp_utc");
  j.IntervalTriggerNS = KV_TRY(value_or<int64_t>(row, "interval_trigger_ns", 0));
  j.LastError = KV_TRY(value_or<std::string>(row, "last_error", ""));
  j.NextFireTimeUTC = TimeColumn(row, "next_fire_time_utc");
  j.LastFireTimeUTC = TimeColumn(row, "last_fire_time_utc");
  j.HasNextFireTime = KV_TRY(value_or<bool>(row, "has_next_fire_time", false));
  j.SavedTimezoneOffsetMinutes = KV_TRY(value_or<int>(row, "saved_timezone_offset_minutes", 0));
  // The fallbacks here and for enabled are not zero values: a row without them loads as step 1 and
  // as an enabled job.
  j.CronTriggerStep = KV_TRY(value_or<int>(row, "cron_trigger_step", 1));
  j.Enabled = KV_TRY(value_or<bool>(row, "enabled", true));
  j.FromTime = TimeColumn(row, "from_time");
  j.UntilTime = TimeColumn(row, "until_time");
  j.State = KV_TRY(value_or<std::string>(row, "state", ""));
  j.NumberOfExecutions = KV_TRY(value_or<int64_t>(row, "number_of_executions", 0));
  j.MisfireGraceTime = KV_TRY(value_or<int64_t>(row, "misfire_grace_time", 0));
  return j;
}

// The implementing class sits in an unnamed namespace, so other units can create it only through
// this function.
std::shared_ptr<JobStorageRepo> NewJobStorageRepo(std::shared_ptr<rdb::Extractor> extractor,
                                                  std::shared_ptr<pf::Clock> clock) {
  return std::make_shared<jobStorageRepo>(std::move(extractor), std::move(clock));
}

}  // namespace manager::pkg::scheduler
