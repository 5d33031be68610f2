/*
 * Runs the schedule repository against a freshly migrated PostgreSQL database and checks what it
 * stores and answers. The fixture builds that database, a clock set by hand, two datasets and a
 * job storage repository; a test saves jobs through the storage and then links them to datasets
 * through the repository under test. Row counts are read with raw SQL on a separate connection.
 * The last test needs no database: its pool cannot connect, which shows how each operation wraps a
 * failure.
 */
#include "manager/backend/internal/repository/dataset-schedule-update-repo/dataset_schedule_update_repo.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/pkg/scheduler/storage.hpp"

namespace manager::internal::repository::dataset_schedule_update_repo {
namespace {

namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
using ::tools::testing::test_ctx;

// The parse result is dereferenced unchecked, so pass only texts that parse.
Time at(std::string_view text) { return ::tools::db::parse_time_text(text)->time; }

// gtest builds a new fixture object for each TEST_F, so the clock is back at 2024-01-01 12:00:00
// and both datasets are inserted anew.
class ScheduleRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn_);
    // A fatal failure here leaves SetUp at once and gtest skips the test body, so no test runs
    // with repo_ or jobs_ still null.
    ASSERT_TRUE(migrated) << migrated.error().what();
    auto ext = ::db_connector::tx::NewDBExtractor(pg_.pool());
    // Both repositories share one extractor and one clock: jobs saved through jobs_ are visible to
    // repo_, and moving clock_ moves time for both.
    repo_ = NewDatasetScheduleRepo(ext, clock_);
    jobs_ = sched::NewJobStorageRepo(ext, clock_);
    d1_ = id_of("INSERT INTO dataset (name) VALUES ('d1')");
    d2_ = id_of("INSERT INTO dataset (name) VALUES ('d2')");
  }
  // Appends RETURNING id, so the statement must be an INSERT without a RETURNING clause or a
  // closing semicolon of its own.
  uint64_t id_of(const std::string& sql) {
    return static_cast<uint64_t>(*conn_->query_row(test_ctx(), sql + " RETURNING id")->get<int64_t>("id"));
  }
  // The query has to name its result n, as that is the column read here.
  int64_t count(const std::string& sql) { return *conn_->query_row(test_ctx(), sql)->get<int64_t>("n"); }
  sched::ScheduledJobAttributes job(const char* trigger, const char* expr, Time next) {
    sched::ScheduledJobAttributes j;
    j.SchedulerTrigger = trigger;
    j.CronTriggerCronExpressionWithTzOffset = expr;
    j.IntervalTriggerNS = 3'600'000'000'000;
    j.NextFireTimeUTC = next;
    j.HasNextFireTime = true;
    // The id given by the storage is kept in the job because the links and the later lookups refer
    // to jobs by Id.
    j.Id = *jobs_->Save(test_ctx(), j);
    return j;
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_ and so destroyed before it: the connection closes while the database object
  // still exists.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<pf::ManualClock> clock_ = std::make_shared<pf::ManualClock>(at("2024-01-01 12:00:00"));
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<sched::JobStorageRepo> jobs_;
  uint64_t d1_ = 0, d2_ = 0;
};

TEST_F(ScheduleRepoTest, LinksAndJobs) {
  auto a = job("cron", "0 9 * * *", at("2024-01-02 09:00:00"));
  auto b = job("cron", "0 18 * * 1", at("2024-01-08 18:00:00"));
  auto c = job("interval", "", at("2024-01-01 13:00:00"));
  ASSERT_TRUE(repo_->SaveAssociatedSchedules(test_ctx(), d1_, {a, b, c}));
  ASSERT_TRUE(repo_->SaveAssociatedSchedules(test_ctx(), d1_, {a}));  // an existing pair stays
  ASSERT_TRUE(repo_->SaveAssociatedSchedules(test_ctx(), d2_, {}));   // nothing to write
  // Three links from the first call; the repeated pair (d1_, a) and the empty list for d2_ add
  // none.
  EXPECT_EQ(count("SELECT count(*) AS n FROM dataset_update_schedule_schedules"), 3);

  // The jobs as they are stored now.
  ASSERT_TRUE(jobs_->Update(test_ctx(), c.Id, {.NextFireTime = at("2024-01-01 14:00:00"), .HasNextFireTime = true}));
  auto listed = repo_->GetAssociatedScheduledJobs(test_ctx(), d1_);
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 3u);
  // The list comes in the database's order, so the jobs are looked up by id rather than by
  // position.
  std::map<uint64_t, sched::ScheduledJobAttributes> by_id;
  for (auto& j : *listed) by_id[j.Id] = j;
  EXPECT_EQ(by_id.at(a.Id).CronTriggerCronExpressionWithTzOffset, "0 9 * * *");
  EXPECT_EQ(by_id.at(c.Id).NextFireTimeUTC, at("2024-01-01 14:00:00"));
  // Updating the next fire time from 13:00 to 14:00 moves the old one into the last fire time. It
  // cannot come from the clock, which still stands at 12:00.
  EXPECT_EQ(by_id.at(c.Id).LastFireTimeUTC, at("2024-01-01 13:00:00"));
  auto none = repo_->GetAssociatedScheduledJobs(test_ctx(), d2_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A job of two datasets answers the lower id.
  ASSERT_TRUE(repo_->SaveAssociatedSchedules(test_ctx(), d2_, {b}));
  EXPECT_EQ(*repo_->GetDatasetIDByScheduledJob(test_ctx(), b.Id), std::min(d1_, d2_));
  EXPECT_EQ(*repo_->GetDatasetIDByScheduledJob(test_ctx(), a.Id), d1_);

  // A job row that goes takes its link along: the job's dataset is then not found.
  ASSERT_TRUE(jobs_->Delete(test_ctx(), a.Id));
  auto gone = repo_->GetDatasetIDByScheduledJob(test_ctx(), a.Id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "[not found] - : schedule not found");
  const auto* se = gone.error().find<::tools::server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 404);
  EXPECT_EQ(se->Title, "");
  EXPECT_EQ(se->Message, "schedule not found");

  ASSERT_TRUE(repo_->RemoveAssociatedSchedules(test_ctx(), d1_));
  EXPECT_TRUE(repo_->GetAssociatedScheduledJobs(test_ctx(), d1_)->empty());
  // Job b is linked to both datasets. Removing d1's links leaves the pair (d2_, b), so one row
  // remains.
  EXPECT_EQ(count("SELECT count(*) AS n FROM dataset_update_schedule_schedules"), 1);  // d2's
}

TEST_F(ScheduleRepoTest, ScheduleSettings) {
  auto missing = repo_->GetScheduleByDatasetID(test_ctx(), d1_);
  // No schedule is a success holding nullopt, unlike the 404 for a job without a dataset.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The negative offset checks that the sign survives storage: with -180, local 12:00 is 09:00
  // UTC.
  DatasetUpdateSchedule s{
      .DatasetID = d1_, .Enabled = true, .StartFrom = at("2024-02-01 08:00:00"), .TimezoneOffsetMinutes = -180};
  ASSERT_TRUE(repo_->SaveDatasetSchedule(test_ctx(), s));
  // The id written back into s is what makes the second save below overwrite this row instead of
  // inserting another.
  ASSERT_NE(s.ID, 0u);
  auto got = repo_->GetScheduleByDatasetID(test_ctx(), d1_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ID, s.ID);
  EXPECT_TRUE((*got)->Enabled);
  EXPECT_EQ((*got)->StartFrom, at("2024-02-01 08:00:00"));
  EXPECT_EQ((*got)->TimezoneOffsetMinutes, -180);
  // s carried no dates, so the value comes from the repository's clock.
  EXPECT_EQ((*got)->CreateDate, at("2024-01-01 12:00:00"));

  // Saving again overwrites every column; no start time is stored as unset.
  clock_->set(at("2024-01-05 00:00:00"));
  s.Enabled = false;
  s.StartFrom.reset();
  s.TimezoneOffsetMinutes = 60;
  ASSERT_TRUE(repo_->SaveDatasetSchedule(test_ctx(), s));
  got = repo_->GetScheduleByDatasetID(test_ctx(), d1_);
  EXPECT_FALSE((*got)->Enabled);
  EXPECT_FALSE((*got)->StartFrom);
  EXPECT_EQ((*got)->TimezoneOffsetMinutes, 60);
  // The update date follows the moved clock, while the creation date keeps the time of the first
  // save.
  EXPECT_EQ((*got)->UpdateDate, at("2024-01-05 00:00:00"));
  EXPECT_EQ((*got)->CreateDate, at("2024-01-01 12:00:00"));

  // An id that names no row is inserted; the lowest id answers.
  DatasetUpdateSchedule other{.ID = s.ID + 100, .DatasetID = d1_, .Enabled = true};
  ASSERT_TRUE(repo_->SaveDatasetSchedule(test_ctx(), other));
  EXPECT_EQ(other.ID, s.ID + 100);
  EXPECT_EQ((*repo_->GetScheduleByDatasetID(test_ctx(), d1_))->ID, s.ID);

  ASSERT_TRUE(repo_->RemoveDatasetScheduleByDatasetID(test_ctx(), d1_));
  // Dataset d1_ had two rows by now, s.ID and s.ID + 100. Were only the first deleted, the second
  // would answer here.
  EXPECT_FALSE(repo_->GetScheduleByDatasetID(test_ctx(), d1_)->has_value());
}

TEST(ScheduleRepo, DatabaseFailuresAreWrapped) {
  auto down = ::tools::db::Pool::create(
      ::tools::db::Dialect::Postgres, []() -> Result<std::unique_ptr<::tools::db::Conn>> { return pf::fail("down"); });
  auto repo = NewDatasetScheduleRepo(::db_connector::tx::NewDBExtractor(down), std::make_shared<pf::ManualClock>());
  // Drops the value of a Result and keeps its error, so that calls with different result types fit
  // the one function type of the table.
  auto status = [](const auto& r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  DatasetUpdateSchedule s;
  sched::ScheduledJobAttributes j;
  // The job list must not be empty for the save case: an empty list writes nothing and would
  // succeed without a connection.
  j.Id = 1;
  const std::pair<const char*, std::function<Status()>> cases[] = {
      {"dataset_schedule_update_repo repo GetAssociatedScheduledJobs Find failed",
       [&] { return status(repo->GetAssociatedScheduledJobs(test_ctx(), 1)); }},
      {"dataset_schedule_update_repo repo GetDatasetIDByScheduledJob First failed",
       [&] { return status(repo->GetDatasetIDByScheduledJob(test_ctx(), 1)); }},
      {"dataset_schedule_update_repo repo GetScheduleByDatasetID First failed",
       [&] { return status(repo->GetScheduleByDatasetID(test_ctx(), 1)); }},
      {"dataset_schedule_update_repo repo RemoveAssociatedSchedules Delete failed",
       [&] { return repo->RemoveAssociatedSchedules(test_ctx(), 1); }},
      {"dataset_schedule_update_repo repo RemoveDatasetScheduleByDatasetID Delete failed",
       [&] { return repo->RemoveDatasetScheduleByDatasetID(test_ctx(), 1); }},
      {"dataset_schedule_update_repo repo SaveAssociatedSchedules Save failed",
       [&] { return repo->SaveAssociatedSchedules(test_ctx(), 1, {j}); }},
      {"dataset_schedule_update_repo repo SaveDatasetSchedule Save failed",
       [&] { return repo->SaveDatasetSchedule(test_ctx(), s); }},
  };
  for (const auto& [message, call] : cases) {
    Status st = call();
    ASSERT_FALSE(st) << message;
    // message() has to be the wrapper's own text exactly, while what() must still carry the cause,
    // "down".
    EXPECT_EQ(st.error().message(), message);
    EXPECT_NE(st.error().what().find("down"), std::string::npos) << st.error().what();
  }
}

}  // namespace
}  // namespace manager::internal::repository::dataset_schedule_update_repo
