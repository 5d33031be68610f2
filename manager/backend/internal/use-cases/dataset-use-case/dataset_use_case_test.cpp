#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "manager/backend/internal/use-cases/dataset-use-case/testing_datasets.hpp"

namespace manager::internal::use_cases::dataset_use_case {
namespace {

namespace se = ::tools::server_errors;
namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
using ::app_types::type_module::UserAccessInfo;
using namespace dataset_testing;

TEST_F(Datasets, SearchTextIsLowerCaseNameDelAndComment) {
  // The hex escape ends at q, which is no hex digit; a comment starting with a to f would be
  // swallowed into the escape and need a split literal.
  EXPECT_EQ(SearchText("Sales", "Q1"), std::string("sales\x7fq1"));
  // Lowering also covers letters outside ASCII, and an empty comment still leaves the separator
  // byte at the end.
  EXPECT_EQ(SearchText("Äpfel", ""), std::string("äpfel\x7f"));
}

// Twenty reloads race for one conditional move to Loading. The one that wins starts the load; the
// other 19 must also report success, since the reload they asked for is already running.
TEST_F(Datasets, ConcurrentReloadsStartOneLoadAndScheduledOnesSkip) {
  const auto me = user("me");
  const auto id = dataset("sales", me);
  const auto caller = as(me);
  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      if (!uc_->UpdateData(caller, id)) failures++;
    });
  }
  // Destroying the jthreads joins them, so the checks below run after the last reload has
  // returned.
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(importer_->starts.load(), 1);
  // Type 1 marks a reload by hand; a scheduled one arrives as type 2, as the two-manager test
  // checks.
  EXPECT_EQ(importer_->last_type.load(), 1);
  // The dataset stays in Loading because nothing ends the load; the scheduled run below depends on
  // that.
  EXPECT_EQ(stored(id).State, models::DatasetState::Loading);

  // A job of the dataset fires while it loads, through a second use case (another manager).
  DatasetUpdateSchedule s;
  s.DatasetID = id;
  s.ScheduledJobs = {cron("0 3 * * *")};
  // Saving writes the new job ids back into s, which is how the job can be fired by id below.
  ASSERT_TRUE(uc_->ScheduleUpdateData(caller, s));
  auto second = make_use_case();
  // A skipped run counts as success: the job ran as planned and only found nothing to do.
  ASSERT_TRUE(second->PerformScheduledUpdate(ctx_, s.ScheduledJobs[0].Id));
  EXPECT_EQ(importer_->starts.load(), 1);
  std::lock_guard l(m_);
  // Exactly one line also shows that the 19 reloads by hand that found the dataset loading logged
  // nothing here.
  ASSERT_EQ(info_.size(), 1u);
  EXPECT_EQ(info_[0], "datasetUpdateScheduleDBJobStorage MakeScheduledUpdateTask: dataset [" + std::to_string(id) +
                          "] is already updating skipping scheduled update");
}

// One manager as the service runs it: a scheduler firing stored jobs into a consumer that runs them
// through its own use case, on its own pool.
struct Manager {
  // Builds the parts in the order they depend on each other: storage and emitter, scheduler, use
  // case, consumer. The listening thread is created before the scheduler is started, so firing
  // begins last.
  Manager(Datasets& t, const ::tools::testing::PgDatabase& pg, ::tools::platform::TimerService& timers,
          std::shared_ptr<pf::Clock> clock)
      : extractor(::db_connector::tx::NewDBExtractor(pg.pool())), emitter(sched::NewEventEmitter()) {
    // With no background refresher, a scheduler does not learn by itself of jobs stored through
    // another manager; the test calls Refresh at a moment of its choosing.
    scheduler = std::make_unique<sched::Scheduler>(sched::NewJobStorageRepo(extractor, clock), emitter, timers, clock,
                                                   sched::Logs{}, sched::Options{.start_refresher = false});
    // The use case gets a raw pointer, so the scheduler has to outlive it.
    uc = t.use_case_on(extractor, scheduler.get());
    consumer = std::make_unique<services::scheduler_consumer::SchedulerConsumer>(emitter, std::make_shared<Forward>(uc),
                                                                                 [](const std::string&) {});
    // The two minutes are a backstop longer than the test's 60 second wait; normally the cancel
    // function ends the listener first.
    auto [run, stop] = pf::Ctx().with_timeout(std::chrono::minutes(2)).with_cancel();
    stop_run = stop;
    // The context is copied into the lambda because the thread outlives this constructor. The
    // status is dropped, as being cancelled is the expected way for Listen to end.
    listener = std::jthread([this, run = run] { (void)consumer->Listen(run); });
    scheduler->Start();
  }
  // The order matters: firing stops first, then the listener is cancelled and joined, and then the
  // consumer it was using can go. The emitter closes last because scheduler and consumer were both
  // built on it.
  ~Manager() {
    scheduler->Shutdown();
    stop_run();
    listener.join();
    consumer.reset();
    emitter->Close();
  }
  // Adapts the use case to the interface the consumer expects, and shares ownership so that the
  // use case lives as long as the consumer can call it.
  class Forward final : public services::scheduler_consumer::ScheduledUpdater {
   public:
    explicit Forward(std::shared_ptr<Interface> uc) : uc_(std::move(uc)) {}
    Status PerformScheduledUpdate(const Ctx& ctx, uint64_t job_id) override {
      return uc_->PerformScheduledUpdate(ctx, job_id);
    }
    std::shared_ptr<Interface> uc_;
  };
  // Members are destroyed from the bottom up, so uc releases its hold before the scheduler whose
  // raw pointer it was given. Keep this order when adding members.
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<sched::EventEmitter> emitter;
  std::unique_ptr<sched::Scheduler> scheduler;
  std::shared_ptr<Interface> uc;
  std::unique_ptr<services::scheduler_consumer::SchedulerConsumer> consumer;
  std::function<void()> stop_run;
  // The jthread's own destructor would join but knows nothing of the context, so stop_run has to
  // be called before it.
  std::jthread listener;
};

TEST_F(Datasets, ScheduledJobFiredByTwoManagersStartsOneLoad) {
  const auto me = user("me");
  const auto id = dataset("sales", me);
  // Each manager has its own extractor, scheduler and use case. They share the database, so no
  // in-memory guard of one could stop the other.
  Manager a(*this, pg_, timers_, clock_), b(*this, pg_, timers_, clock_);
  // Every second from now: both managers fire it; the first run starts a load that never ends here.
  DatasetUpdateSchedule s;
  s.DatasetID = id;
  sched::ScheduledJobAttributes every;
  every.SchedulerTrigger = "interval";
  // The interval is in nanoseconds, so this is one second.
  every.IntervalTriggerNS = 1'000'000'000;
  every.FromTime = clock_->now();
  every.MisfireGraceTime = 60'000'000'000;
  s.ScheduledJobs = {every};
  ASSERT_TRUE(a.uc->ScheduleUpdateData(as(me), s));
  // The job was stored through a; b has to reread the storage before it can fire it too.
  ASSERT_TRUE(b.scheduler->Refresh());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Scheduled runs log from other threads, hence the lock around the size.
  auto skipped = [&] {
    std::lock_guard l(m_);
    return info_.size();
  };
  // One run wins and starts the load, and later ones each log a skip. Two skips therefore mean at
  // least three runs have been handled.
  while (skipped() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // At least, not exactly: jobs keep firing between the loop's last look and this one. A wait that
  // timed out also shows up here.
  EXPECT_GE(skipped(), 2u);
  // Still one start, although both schedulers fired the same job repeatedly.
  EXPECT_EQ(importer_->starts.load(), 1);
  EXPECT_EQ(importer_->last_type.load(), 2);
  EXPECT_EQ(stored(id).State, models::DatasetState::Loading);
}

// Covers the three refusals of a reload by hand (dataset type, level on the dataset, role code)
// and then what a failed start leaves behind.
TEST_F(Datasets, ReloadChecksAndFailedStarts) {
  const auto me = user("me"), reader = user("reader");
  const auto local = dataset("local", me), joined = dataset("joined", me, "joined");
  user_row(ar::kEntityDataset, local, reader, 1);

  auto e = uc_->UpdateData(as(me), joined);
  // A Status is true on success, so ASSERT_FALSE here means the call was refused.
  ASSERT_FALSE(e);
  EXPECT_EQ(se::find_service_error(e.error())->Message, "Can update only local datasets");
  e = uc_->UpdateData(as(reader), local);
  ASSERT_FALSE(e);
  EXPECT_EQ(se::find_service_error(e.error())->Message, "not enough access rights");
  // The caller owns the dataset, but role code 1 shares no bit with the mask 12 (4 or 8), so a
  // full level on the dataset does not help.
  e = uc_->UpdateData(as(me, {1}), local);
  ASSERT_FALSE(e);
  EXPECT_EQ(se::find_service_error(e.error())->Message, "not enough role rights");

  // A start that fails leaves state 2 with the start error's text, and browsers hear of it.
  importer_->fail_with = "plugin postgres-source cannot start";
  e = uc_->UpdateData(as(me), local);
  ASSERT_FALSE(e);
  // The caller gets the wrapped error naming the failed step, while the row below stores the bare
  // cause without the wrapping.
  EXPECT_NE(e.error().what().find("dataset_use_case useCase UpdateData StartLoadData failed"), std::string::npos);
  auto d = stored(local);
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_EQ(d.ErrorMessage, "plugin postgres-source cannot start");
  std::lock_guard l(browsers_->m);
  ASSERT_EQ(browsers_->states.size(), 1u);
  // One message, the dataset id with state 2 (Error), so that open pages stop showing a load that
  // never began.
  EXPECT_EQ(browsers_->states[0], std::make_pair(local, 2));
}

TEST_F(Datasets, SchedulesAreReplacedWholeAndReportTheEarliestRun) {
  const auto me = user("me");
  const auto id = dataset("sales", me);
  const auto caller = as(me);

  auto empty = uc_->GetScheduleUpdateInfo(caller, id);
  ASSERT_TRUE(empty) << empty.error().what();
  // Having no schedule is a normal answer with the flag off, not an error.
  EXPECT_FALSE(empty->HasSchedule);
  EXPECT_TRUE(empty->ScheduledJobs.empty());
  EXPECT_FALSE(empty->NextFireTime);

  // Two cron jobs, the later-firing one listed last: the earliest is reported.
  DatasetUpdateSchedule s;
  s.DatasetID = id;
  s.DatasetSchedule.Enabled = true;
  // The first fires every minute, the second at midnight on 1 January, so the next fire time must
  // come from the first.
  s.ScheduledJobs = {cron("* * * * *"), cron("0 0 1 1 *")};
  ASSERT_TRUE(uc_->ScheduleUpdateData(caller, s));
  // Copied because s is filled again further down, and the old ids are needed to show that those
  // jobs are gone.
  const auto first_jobs = s.ScheduledJobs;
  auto info = uc_->GetScheduleUpdateInfo(caller, id);
  ASSERT_TRUE(info) << info.error().what();
  ASSERT_EQ(info->ScheduledJobs.size(), 2u);
  ASSERT_TRUE(info->NextFireTime);
  // The clock is read after the answer was made, so an every-minute job can lie at most one minute
  // ahead of it.
  EXPECT_LE(*info->NextFireTime, clock_->now() + std::chrono::minutes(1));
  EXPECT_TRUE(info->HasSchedule);

  // A job that can never fire refuses the whole replacement: the earlier schedule and jobs stay.
  DatasetUpdateSchedule refused;
  refused.DatasetID = id;
  sched::ScheduledJobAttributes past;
  past.SchedulerTrigger = "time";
  // A single run 24 hours ago has no future fire time.
  past.TimeTriggerTimestampUTC = clock_->now() - std::chrono::hours(24);
  // The valid job stands before the impossible one, so the refusal also has to undo whatever was
  // already done for the valid one.
  refused.ScheduledJobs = {cron("*/5 * * * *"), past};
  auto st = uc_->ScheduleUpdateData(caller, refused);
  ASSERT_FALSE(st);
  auto* err = se::find_service_error(st.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->HttpCode, 400);
  EXPECT_EQ(err->Message, "scheduled job has no next fire time");
  auto kept = uc_->GetScheduleUpdateInfo(caller, id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->ScheduledJobs.size(), 2u);
  // Adding the ids compares the two pairs without relying on the order in which the jobs are
  // returned.
  EXPECT_EQ(kept->ScheduledJobs[0].Id + kept->ScheduledJobs[1].Id, first_jobs[0].Id + first_jobs[1].Id);

  // Replacing it removes the old jobs.
  s.ScheduledJobs = {cron("0 4 * * *")};
  ASSERT_TRUE(uc_->ScheduleUpdateData(caller, s));
  // The star unwraps the Result; what remains tests false when no such job is stored.
  for (const auto& old : first_jobs) EXPECT_FALSE(*storage_->GetByID(ctx_, old.Id));
  ASSERT_EQ(uc_->GetScheduleUpdateInfo(caller, id)->ScheduledJobs.size(), 1u);

  // A job without a link that fires removes itself and starts nothing.
  auto orphan = storage_->Save(ctx_, cron("0 5 * * *"));
  // Saved straight into the job storage, the job has no link to a dataset.
  ASSERT_TRUE(orphan);
  auto fired = uc_->PerformScheduledUpdate(ctx_, *orphan);
  ASSERT_FALSE(fired);
  EXPECT_NE(fired.error().what().find("schedule not found"), std::string::npos);
  // Removing the job keeps it from firing again and failing the same way each time.
  EXPECT_FALSE(*storage_->GetByID(ctx_, *orphan));
  EXPECT_EQ(importer_->starts.load(), 0);
}

TEST_F(Datasets, LockAndUnlockNeedTheOwnerOrASuperUser) {
  const auto me = user("me"), editor = user("editor"), admin = user("admin");
  auto hash = helpers::HashPassword("secret");
  ASSERT_TRUE(hash);
  // Everyone gets the same password, so a refusal of the editor with "secret" comes from missing
  // rights and not from the password.
  sql("UPDATE app_users SET password_hash = ?", {*hash});
  const auto id = dataset("sales", me);
  user_row(ar::kEntityDataset, id, editor, 2);

  auto st = uc_->Lock(as(me), id, "wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(se::find_service_error(st.error())->Message, "wrong credentials");
  // Right password, but level 2 is not enough to lock.
  st = uc_->Lock(as(editor), id, "secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(se::find_service_error(st.error())->HttpCode, 403);
  EXPECT_FALSE(stored(id).DatasetLock);

  ASSERT_TRUE(uc_->Unlock(as(me), id, "secret")) << "no lock: nothing to do";
  ASSERT_TRUE(uc_->Lock(as(me), id, "secret"));
  // The lock records who set it; the later unlock checks depend on this owner.
  EXPECT_EQ(stored(id).DatasetLock->OwnerId, me);
  st = uc_->Unlock(as(editor), id, "secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(se::find_service_error(st.error())->Message, "not enough access rights");
  ASSERT_TRUE(stored(id).DatasetLock);
  // The admin neither set the lock nor has a right row on the dataset; the super user flag, the
  // third argument, is what lets this through.
  ASSERT_TRUE(uc_->Unlock(as(admin, {4}, true), id, "secret"));
  EXPECT_FALSE(stored(id).DatasetLock);
}

TEST_F(Datasets, DeleteChecksPasswordsLocksAndPublishesOnlyRemovedColumns) {
  const auto me = user("me"), editor = user("editor");
  auto hash = helpers::HashPassword("secret");
  ASSERT_TRUE(hash);
  sql("UPDATE app_users SET password_hash = ?", {*hash});

  // "sales" has a column of its own and one it shares with "copy"; its cache table exists.
  models::Dataset sales;
  sales.Name = "sales";
  sales.DatasetType = "local";
  sales.State = models::DatasetState::Loaded;
  sales.DataAccessRestriction = "allow-all";
  // The collection name must match the cache table created below, since deletion drops the table
  // by this name.
  sales.Local = models::DatasetLocal{.PluginName = "postgres-source", .CollectionName = "t_sales"};
  sales.Columns.resize(2);
  sales.Columns[0].Name = "own";
  sales.Columns[1].Name = "shared";
  // Create writes the new ids back into sales, so its columns can be linked to another dataset and
  // compared later.
  ASSERT_TRUE(datasets_->Create(ctx_, sales));
  owner(ar::kEntityDataset, sales.Base.Id, me);
  ASSERT_TRUE(cache_->CreateCollectionFromQuery(ctx_, "t_sales", "SELECT 1 AS a"));
  models::Dataset copy;
  copy.Name = "copy";
  copy.DatasetType = "local";
  copy.State = models::DatasetState::Loaded;
  copy.DataAccessRestriction = "allow-all";
  copy.Local = models::DatasetLocal{.PluginName = "postgres-source"};
  // Reuses the stored column with its id, which makes it shared between both datasets instead of a
  // second column of the same name.
  copy.Columns = {sales.Columns[1]};
  ASSERT_TRUE(datasets_->Create(ctx_, copy));
  owner(ar::kEntityDataset, copy.Base.Id, me);
  const auto locked = dataset("locked", me);
  // Locks through the repository, which needs no password check and leaves the use case's own
  // locking out of this test.
  ASSERT_TRUE(datasets_->LockForDelete(ctx_, me, locked));
  user_row(ar::kEntityDataset, copy.Base.Id, editor, 2);

  struct Case {
    const char* name;
    std::uint64_t caller;
    std::vector<std::uint64_t> ids;
    std::string password;
    int code;
  };
  // Neither refusal may delete anything. The editor's level 2 falls short because deleting needs
  // level 3.
  const std::vector<Case> refused = {
      {"an id the caller may only edit", editor, {copy.Base.Id}, "secret", 403},
      {"a wrong password, even for an unlocked dataset", me, {sales.Base.Id}, "wrong", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = uc_->Delete(as(c.caller), c.ids, c.password);
    ASSERT_FALSE(st);
    EXPECT_EQ(se::find_service_error(st.error())->HttpCode, c.code);
  }
  EXPECT_TRUE(datasets_->GetByID(ctx_, sales.Base.Id));

  // The first is deleted, the locked second one needs the password: the first stays deleted.
  auto st = uc_->Delete(as(me), {sales.Base.Id, locked}, "");
  // An empty password is enough for the unlocked dataset, whereas a wrong one was refused even
  // there. The call fails as a whole, yet ids are handled one by one and earlier deletions are not
  // rolled back.
  ASSERT_FALSE(st);
  EXPECT_EQ(se::find_service_error(st.error())->Message, "not enough access rights");
  EXPECT_FALSE(datasets_->GetByID(ctx_, sales.Base.Id));
  EXPECT_TRUE(datasets_->GetByID(ctx_, locked));
  // Counting fails once the table is gone, so a false result shows that the cache table was
  // dropped too.
  EXPECT_FALSE(cache_->CollectionCount(ctx_, "t_sales"));
  {
    // The braces release the mutex before the next Delete, whose own column events may need it.
    std::lock_guard l(columns_->m);
    // Only "own" is announced as deleted; "shared" is still used by "copy" and has to survive.
    EXPECT_EQ(columns_->deleted, std::vector<uint64_t>({sales.Columns[0].Base.Id}));
  }
  EXPECT_EQ(stored(copy.Base.Id).Columns.size(), 1u);

  // The lock owner with the password deletes the locked one; its lock goes with it.
  ASSERT_TRUE(uc_->Delete(as(me), {locked}, "secret"));
  EXPECT_FALSE(datasets_->GetByID(ctx_, locked));
  std::lock_guard l(producer_->m);
  // Datasets are announced in the order they went, across both calls; "copy" and the refused
  // attempts do not appear.
  EXPECT_EQ(producer_->deleted, std::vector<uint64_t>({sales.Base.Id, locked}));
}

TEST_F(Datasets, EditWritesOnlyItsFieldsAndRightsNeedFullRight) {
  const auto me = user("me"), editor = user("editor"), reader = user("reader");
  const auto id = dataset("Sales", me);
  const auto other = dataset("taken", me);
  (void)other;
  user_row(ar::kEntityDataset, id, editor, 2);
  user_row(ar::kEntityDataset, id, reader, 1);

  auto taken = uc_->Update(as(me), id, {.Name = "taken"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(se::find_service_error(taken.error())->ValidationErrors.at("name").key, "exists");
  // This caller also lacks role codes 4 and 8, yet gets 404: a missing id is reported ahead of
  // missing rights.
  auto missing = uc_->Update(as(reader, {1}), 999999, {.Name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(se::find_service_error(missing.error())->HttpCode, 404);

  // A load ends while the edit runs (after its read, before its write).
  producer_->on_broken = [&] {
    // Written behind the use case's back, in the gap between its read and its write. An edit that
    // saved the whole row it had read would put back the old state, error text and count.
    sql("UPDATE dataset SET state = 2, error_message = 'load failed', count = 7 WHERE id = ?",
        {static_cast<std::int64_t>(id)});
  };
  // An editor's lists are ignored; the name and comment change, the load's state, error and count stay.
  ASSERT_TRUE(uc_->Update(as(editor), id, {.Name = "Sales", .Comment = "Q1", .Users = std::vector<ar::UsersRights>{}}));
  auto d = stored(id);
  EXPECT_EQ(d.Comment, "Q1");
  // The search text is rebuilt from the new name and comment together with the edit.
  EXPECT_EQ(d.Search, std::string("sales\x7fq1"));
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_EQ(d.ErrorMessage, "load failed");
  EXPECT_EQ(d.Metadata.Count, 7);
  // The two rows are the editor's and the reader's; the owner is not among those this call
  // returns. Had the editor's empty list been applied, none would be left.
  EXPECT_EQ(repo_->GetUsers(ctx_, ar::kEntityDataset, id, false)->size(), 2u);
  // Taken off so that the next edit is not hit by a second simulated load end; the hook also
  // refers to locals of this test.
  producer_->on_broken = nullptr;

  // The owner's empty list removes every user right; an empty comment is stored; UpdateLocal keeps the
  // local part's two schedule values.
  ASSERT_TRUE(uc_->UpdateLocal(
      as(me), id,
      {.Name = "Sales 2", .Users = std::vector<ar::UsersRights>{}, .ScheduleTime = 60, .CronString = "0 3 * * *"}));
  d = stored(id);
  EXPECT_EQ(d.Name, "Sales 2");
  // The request left the comment out. It is a plain string, not an optional one, so leaving it out
  // means storing an empty text.
  EXPECT_EQ(d.Comment, "");
  EXPECT_EQ(d.Local->ScheduleTime, 60);
  EXPECT_EQ(d.Local->CronString, "0 3 * * *");
  // A present but empty list clears the rights, unlike an absent one, which would leave them
  // alone.
  EXPECT_TRUE(repo_->GetUsers(ctx_, ar::kEntityDataset, id, false)->empty());
}

TEST_F(Datasets, ReadListAndPollAnswerTheCallersLevels) {
  const auto me = user("me"), reader = user("reader"), nobody = user("nobody");
  const auto g = group("readers", {reader});
  const auto a = dataset("a", me), b = dataset("b", me), c = dataset("c", nobody);
  // The reader has no row of their own on a, so the level found there can come only through the
  // group.
  group_row(ar::kEntityDataset, a, g, 1);
  user_row(ar::kEntityDataset, b, reader, 2);

  // Get needs read right only, not a role code.
  auto got = uc_->Get(as(reader, {}, false, {g}), a, {});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->AccessRight, 1);
  EXPECT_EQ(got->GroupsRights.size(), 1u);
  auto refused = uc_->Get(as(reader), c, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(se::find_service_error(refused.error())->HttpCode, 403);

  // ListView ignores a sub-query of the caller's and shows the readable datasets with their levels.
  dsr::ListViewParams params;
  // Ordering by id makes the row checks below predictable: a, b and c were created in this order.
  params.OrderBy = "id";
  // If this condition were used, all three datasets would be listed; the total of 2 shows that it
  // is replaced.
  params.SubQuery = ::db_connector::Query().where("1 = 1");
  auto page = uc_->ListView(as(reader, {4}, false, {g}), params);
  ASSERT_TRUE(page) << page.error().what();
  ASSERT_EQ(page->Total, 2);
  ASSERT_EQ(page->Rows.size(), 2u);
  EXPECT_EQ(page->Rows[0].View.Dataset.Base.Id, a);
  EXPECT_EQ(page->Rows[0].AccessRight, 1);
  EXPECT_EQ(page->Rows[1].AccessRight, 2);
  // A super user without any role code sees all three, including the two that belong to someone
  // else.
  auto all = uc_->ListView(as(nobody, {}, true), params);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 3);
  EXPECT_EQ(all->Rows[2].AccessRight, 3);

  // Polling answers only the datasets the caller may read; unknown ids are left out.
  auto ping = uc_->PingState(as(reader, {4}, false, {g}), {.Ids = {a, b, c, 999999}});
  ASSERT_TRUE(ping) << ping.error().what();
  std::vector<std::uint64_t> ids;
  for (const auto& d : *ping) ids.push_back(d.Base.Id);
  // The answer's order is not part of the contract, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<std::uint64_t>({a, b}));
}

TEST_F(Datasets, CreateLocalDataset) {
  const auto me = user("me"), other = user("other");
  // The data sources below name this plug-in; the conflict clause keeps the insert harmless when
  // the row already exists.
  sql("INSERT INTO plugin_ref (name) VALUES ('postgres-source') ON CONFLICT DO NOTHING");
  auto sources = repository::datasource_repo::NewDatasourceRepo(extractor_);
  auto readable = sources->Create(ctx_, models::Datasource{.Name = "pg", .PluginName = "postgres-source"});
  auto hidden = sources->Create(ctx_, models::Datasource{.Name = "hidden", .PluginName = "postgres-source"});
  ASSERT_TRUE(readable) << readable.error().what();
  ASSERT_TRUE(hidden) << hidden.error().what();
  owner(ar::kEntityDatasource, *readable, me);
  owner(ar::kEntityDatasource, *hidden, other);
  // It belongs to another user, so the "name taken" case shows that names are unique across
  // owners.
  dataset("taken", other);

  const std::vector<ColumnInfo> columns = {{.Name = "a", .FieldType = "int", .Path = "col_0"},
                                           {.Name = "b", .FieldType = "text", .Path = "col_1"}};
  const std::vector<models::DatasetField> query = {{.Name = "query", .Value = "SELECT 1"}};
  // Builds a valid request, so that each case below changes one thing and fails for that reason
  // alone.
  auto params = [&](std::string name) {
    CreateLocalParams p;
    p.Name = std::move(name);
    p.Comment = "Q1";
    p.PluginName = "postgres-source";
    p.Columns = columns;
    p.Fields = query;
    return p;
  };

  struct Case {
    const char* name;
    std::function<void(CreateLocalParams&)> change;
    std::vector<std::int64_t> codes;
    int code;  // 0: an error without a service error
    std::string message;
  };
  // Role code 4 is enough to change an existing dataset but not to create one. The last two cases
  // fail inside a step and carry the wrapped step name instead of an HTTP answer.
  const std::vector<Case> refused = {
      {"role code 4 only", nullptr, {4}, 403, "Fail to create local dataset"},
      {"name taken", [](CreateLocalParams& p) { p.Name = "taken"; }, {8}, 400, ""},
      {"unknown data source",
       [](CreateLocalParams& p) { p.DatasourceId = 999999; },
       {8},
       404,
       "Not found datasource by id"},
      {"unreadable data source",
       [&](CreateLocalParams& p) { p.DatasourceId = *hidden; },
       {8},
       403,
       "not enough access rights"},
      {"no columns",
       [](CreateLocalParams& p) { p.Columns.clear(); },
       {8},
       0,
       "dataset_use_case useCase CreateLocalDataset Create failed"},
      {"broken producer",
       [this](CreateLocalParams&) { columns_->broken = true; },
       {8},
       0,
       "dataset_use_case useCase CreateLocalDataset Broken failed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto p = params("new");
    if (c.change) c.change(p);
    auto r = uc_->CreateLocalDataset(as(me, c.codes), p);
    // Reset before the assertions, because a failing ASSERT leaves the function at once.
    columns_->broken = false;
    ASSERT_FALSE(r);
    const auto* e = se::find_service_error(r.error());
    if (c.code) {
      ASSERT_NE(e, nullptr) << r.error().what();
      EXPECT_EQ(e->HttpCode, c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(e->Message, c.message);
      }
    } else {
      EXPECT_NE(r.error().what().find(c.message), std::string::npos) << r.error().what();
    }
    // Nothing of a refused creation may remain, even when the failure comes as late as the
    // producer check.
    auto exists = datasets_->AlreadyExists(ctx_, 0, "new");
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
  }
  EXPECT_EQ(importer_->starts.load(), 0);

  // The load type follows the fields, the data source and the internal flag.
  struct Start {
    const char* name;
    std::function<void(CreateLocalParams&)> change;
    int type;  // 0: no load, an empty table
  };
  // Absent and empty fields differ: an empty list still starts a load of type 4, while no list at
  // all makes an empty table without a load. With a data source the type is 8, or 32 if the
  // dataset is also internal.
  const std::vector<Start> starts = {
      {"no data source", nullptr, 4},
      {"empty fields", [](CreateLocalParams& p) { p.Fields = std::vector<models::DatasetField>{}; }, 4},
      {"a data source", [&](CreateLocalParams& p) { p.DatasourceId = *readable; }, 8},
      {"an internal one",
       [&](CreateLocalParams& p) {
         p.DatasourceId = *readable;
         p.Internal = true;
       },
       32},
      {"no fields", [](CreateLocalParams& p) { p.Fields.reset(); }, 0},
  };
  int n = 0;
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    // The counter gives each dataset its own name, as a repeated one would be refused.
    auto p = params("made " + std::to_string(n++));
    if (c.change) c.change(p);
    // The counters add up over the whole test, so each case compares with the values just before
    // its call.
    const int before = importer_->starts.load(), empties = importer_->empties.load();
    auto r = uc_->CreateLocalDataset(as(me, {8}), p);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->State, models::DatasetState::Loading);
    if (c.type) {
      EXPECT_EQ(importer_->starts.load(), before + 1);
      EXPECT_EQ(importer_->last_type.load(), c.type);
    } else {
      EXPECT_EQ(importer_->starts.load(), before);
      EXPECT_EQ(importer_->empties.load(), empties + 1);
    }
    auto d = stored(r->Base.Id);
    ASSERT_EQ(d.Columns.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      // The position in the request's list becomes the stored order, counted from 0.
      EXPECT_EQ(d.Columns[i].Order, i);
      EXPECT_EQ(d.Columns[i].OwnerId, me);
    }
    EXPECT_EQ(d.Search, "made " + std::to_string(n - 1) + "\x7fq1");
    auto level = uc_->Get(as(me), r->Base.Id, {});
    ASSERT_TRUE(level);
    // The creator gets full right without asking for it in the request.
    EXPECT_EQ(level->AccessRight, 3);
  }
  {
    // Events: the columns, then the dataset, after each commit.
    std::lock_guard l(producer_->m);
    // Five datasets, five events: the refused creations above announced nothing.
    EXPECT_EQ(producer_->created.size(), starts.size());
  }

  // A start that fails still creates the dataset, in state 2 with the start error's text.
  importer_->fail_with = "plugin test-plugin cannot start";
  auto r = uc_->CreateLocalDataset(as(me, {8}), params("failing"));
  // Unlike a reload, which hands the start error to its caller, creation succeeds here because the
  // dataset is already stored; the failure shows only in its state.
  ASSERT_TRUE(r) << r.error().what();
  auto d = stored(r->Base.Id);
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_EQ(d.ErrorMessage, "plugin test-plugin cannot start");
}

TEST_F(Datasets, RedirectNeedsReadRightAndLogsAGuestIn) {
  // In std::tm months count from 0 and years from 1900, so 11 and 124 mean December 2024 and the
  // date part reads 311224.
  std::tm t{};
  t.tm_mday = 31;
  t.tm_mon = 11;
  t.tm_year = 124;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 5;
  EXPECT_EQ(GenerateTmpUserName(7, t), "tmp_user_7_311224_235905");

  const auto me = user("me"), stranger = user("stranger");
  sql("INSERT INTO plugin_ref (name) VALUES ('analytics-source') ON CONFLICT DO NOTHING");
  auto source = repository::datasource_repo::NewDatasourceRepo(extractor_)
                    ->Create(ctx_, models::Datasource{.Name = "kestro", .PluginName = "analytics-source"});
  ASSERT_TRUE(source) << source.error().what();
  models::Dataset d;
  d.Name = "script";
  d.DatasetType = "local";
  d.State = models::DatasetState::Loaded;
  d.DataAccessRestriction = "allow-all";
  d.DatasourceId = *source;
  d.Local = models::DatasetLocal{.PluginName = "analytics-source"};
  // The value of the field named "id" is what the link later carries as script_id.
  d.Fields = {{.Name = "id", .Value = "42"}};
  ASSERT_TRUE(datasets_->Create(ctx_, d));
  owner(ar::kEntityDataset, d.Base.Id, me);
  const auto joined = dataset("joined", me, "joined");

  auto refused = uc_->Redirect(as(stranger), d.Base.Id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(se::find_service_error(refused.error())->HttpCode, 403);
  // The right is checked before the analytics product is called, so a refusal leaves no guest
  // log-in behind.
  EXPECT_TRUE(analytics_->logins.empty());

  auto url = uc_->Redirect(as(me), d.Base.Id);
  ASSERT_TRUE(url) << url.error().what();
  // The check stops after the user id because the rest of the name is the time of the call.
  EXPECT_NE(url->find("http://127.0.0.1:1/login?login=tmp_user_" + std::to_string(me) + "_"), std::string::npos);
  EXPECT_NE(url->find("&script_id=42&session_id=s1"), std::string::npos);
  ASSERT_EQ(analytics_->logins.size(), 1u);
  EXPECT_TRUE(analytics_->logins[0].ends_with(" 42 guest"));

  auto no_source = uc_->Redirect(as(me), joined);
  ASSERT_FALSE(no_source);
  // A merged dataset without a data source has nowhere to lead to, even for its owner.
  EXPECT_EQ(se::find_service_error(no_source.error())->Message, "datasource does not exist");
}

TEST_F(Datasets, CreateMergedDataset) {
  const auto me = user("me"), other = user("other");
  // Two local datasets with a column each and a current table; one more the caller may not read, one whose
  // rows are restricted and that the caller only reads, and a merged one.
  auto local = [&](const std::string& name, const std::string& table, std::uint64_t owner_id) {
    models::Dataset d;
    d.Name = name;
    d.DatasetType = "local";
    d.State = models::DatasetState::Loaded;
    d.DataAccessRestriction = "allow-all";
    d.Local = models::DatasetLocal{.PluginName = "postgres-source", .CollectionName = table};
    d.Columns.resize(1);
    d.Columns[0].Name = "key";
    d.Columns[0].Path = "col_0";
    d.Columns[0].FieldType = "int8";
    d.Columns[0].BaseType = ::cache_connector::common::ColumnType::Number;
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this lambda has to
    // return a dataset.
    EXPECT_TRUE(datasets_->Create(ctx_, d));
    owner(ar::kEntityDataset, d.Base.Id, owner_id);
    return d;
  };
  const auto orders = local("orders", "t_orders", me), clients = local("clients", "t_clients", me);
  const auto hidden = local("hidden", "t_hidden", other), restricted = local("restricted", "t_restricted", other);
  user_row(ar::kEntityDataset, restricted.Base.Id, me, 1);
  sql("UPDATE dataset SET data_access_restriction = 'restrict-all' WHERE id = ?",
      {static_cast<std::int64_t>(restricted.Base.Id)});
  const auto merged = dataset("merged", me, "joined");
  // Only the second table is really created: the background index job works on the joined table
  // and needs it to exist.
  ASSERT_TRUE(cache_->CreateCollectionFromQuery(ctx_, "t_clients", "SELECT 1 AS col_0"));
  const auto ord_col = std::to_string(orders.Columns[0].Base.Id), cli_col = std::to_string(clients.Columns[0].Base.Id);

  auto entry = [](const models::Dataset& d, const std::string& column) {
    JoinTableInfo e;
    e.Id = d.Base.Id;
    e.Name = d.Name;
    e.Columns = {{.Id = column, .Name = d.Name + " key"}};
    return e;
  };
  // Joins orders with clients: the second entry names its own dataset as the join table, its own
  // column as the join column and the column of orders as the foreign key. Ids travel as decimal
  // text.
  auto request = [&](std::string name) {
    RequestCreateMerge r;
    r.Name = std::move(name);
    r.Comment = "Join";
    r.Users = {{.UserId = other, .AccessRight = 1}};
    auto second = entry(clients, cli_col);
    second.JoinType = "left";
    second.JoinTable = std::to_string(clients.Base.Id);
    second.JoinColumn = cli_col;
    second.ForeignKey = ord_col;
    r.Join = {entry(orders, ord_col), second};
    return r;
  };

  struct Case {
    const char* name;
    std::function<void(RequestCreateMerge&)> change;
    int code;
    std::string field;  // the field error, or the message of a 403
  };
  // A restricted dataset is refused at level 1 although that level is enough to read it. The
  // non-numeric join_table fails while the join is resolved, so it has code 0 and no service
  // error.
  const std::vector<Case> refused = {
      {"name taken", [](RequestCreateMerge& r) { r.Name = "orders"; }, 400, "name"},
      {"the same dataset twice", [&](RequestCreateMerge& r) { r.Join[1].Id = orders.Base.Id; }, 400, "id"},
      {"an entry without id", [](RequestCreateMerge& r) { r.Join[1].Id.reset(); }, 400, "id"},
      {"a merged dataset", [&](RequestCreateMerge& r) { r.Join[1].Id = merged; }, 400, "id"},
      {"an unreadable dataset", [&](RequestCreateMerge& r) { r.Join[1].Id = hidden.Base.Id; }, 403,
       "not enough access rights"},
      {"a restricted dataset read only", [&](RequestCreateMerge& r) { r.Join[1].Id = restricted.Base.Id; }, 403,
       "not enough access rights"},
      {"an unknown data source", [](RequestCreateMerge& r) { r.DatasourceId = 999999; }, 404, "owner rights not found"},
      {"a join_table that is no id", [](RequestCreateMerge& r) { r.Join[1].JoinTable = "abc"; }, 0, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = request("new");
    c.change(r);
    auto got = uc_->CreateDatasetMerge(as(me, {8}), r);
    ASSERT_FALSE(got);
    const auto* e = se::find_service_error(got.error());
    if (c.code == 0) {
      EXPECT_NE(got.error().what().find("dataset_join service Create getJoinInfo failed"), std::string::npos);
    } else {
      ASSERT_NE(e, nullptr) << got.error().what();
      EXPECT_EQ(e->HttpCode, c.code);
      if (c.code == 400) {
        EXPECT_TRUE(e->ValidationErrors.contains(c.field)) << got.error().what();
      } else {
        EXPECT_EQ(e->Message, c.field);
      }
    }
    // No case may leave a half-made dataset, including those that fail while the join is being
    // resolved.
    EXPECT_FALSE(*datasets_->AlreadyExists(ctx_, 0, "new"));
  }
  auto no_role = uc_->CreateDatasetMerge(as(me, {4}), request("new"));
  ASSERT_FALSE(no_role);
  EXPECT_EQ(se::find_service_error(no_role.error())->Message, "not enough role rights");

  // Over two local datasets: columns copied, the four paths resolved, rights stored, the answer's lists empty.
  auto made = uc_->CreateDatasetMerge(as(me, {8}), request("orders and clients"));
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_TRUE(made->Users.empty());
  // Relations are loaded only when named, so the join entries and columns checked below have to be
  // listed here.
  auto d = datasets_->GetWithPreloads(ctx_, made->Dataset.Base.Id, {"Join.JoinColumns.Column", "Columns"});
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->State, models::DatasetState::Loaded);
  EXPECT_EQ(d->DatasetType, "joined");
  ASSERT_EQ(d->Columns.size(), 2u);
  EXPECT_EQ(d->Columns[0].Path, "col_0");
  EXPECT_EQ(d->Columns[0].BaseType, ::cache_connector::common::ColumnType::Number);
  // The merged dataset owns a copy of the column with an id of its own, so it does not share the
  // column of orders.
  EXPECT_NE(d->Columns[0].Base.Id, orders.Columns[0].Base.Id);
  ASSERT_EQ(d->Join.size(), 2u);
  EXPECT_EQ(d->Join[0].Metadata.CurrentCollection, "t_orders");
  EXPECT_EQ(d->Join[1].Metadata.CurrentCollection, "t_clients");
  // The ids of the request have been turned into physical names: the dataset id into its table,
  // and the two column ids into their paths.
  EXPECT_EQ(d->Join[1].Metadata.JoinTablePath, "t_clients");
  EXPECT_EQ(d->Join[1].Metadata.JoinColumnPath, "col_0");
  EXPECT_EQ(d->Join[1].Metadata.ForeignKeyPath, "col_0");
  // The single row is the right given to the other user, stored although the answer's list is
  // empty.
  EXPECT_EQ(repo_->GetUsers(ctx_, ar::kEntityDataset, d->Base.Id, false)->size(), 1u);

  // Over a source database: column names typed by their database type; no paths, no index job.
  sql("INSERT INTO plugin_ref (name) VALUES ('postgres-source') ON CONFLICT DO NOTHING");
  auto source = repository::datasource_repo::NewDatasourceRepo(extractor_)
                    ->Create(ctx_, models::Datasource{.Name = "pg", .PluginName = "postgres-source"});
  ASSERT_TRUE(source);
  owner(ar::kEntityDatasource, *source, me);
  RequestCreateMerge r;
  r.Name = "tables";
  r.DatasourceId = *source;
  r.Join = {JoinTableInfo{
      .Name = "public.orders",
      .Columns = {{.Id = "amount", .Name = "Amount", .Type = "numeric"}, {.Id = "999999", .Name = "Missing"}}}};
  auto from_source = uc_->CreateDatasetMerge(as(me, {8}), r);
  ASSERT_TRUE(from_source) << from_source.error().what();
  auto s2 = stored(from_source->Dataset.Base.Id);
  ASSERT_EQ(s2.Columns.size(), 2u);
  // With a data source, "amount" is taken as a column name of the source, and its database type
  // numeric gives the base type Number.
  EXPECT_EQ(s2.Columns[0].SourcePath, "amount");
  EXPECT_EQ(s2.Columns[0].BaseType, ::cache_connector::common::ColumnType::Number);
  // "999999" matches no stored column and has no type, so the column is kept with an empty path
  // and falls back to Text.
  EXPECT_EQ(s2.Columns[1].Path, "");
  EXPECT_EQ(s2.Columns[1].BaseType, ::cache_connector::common::ColumnType::Text);
  // Waits for the background jobs to end; without it the index and count checks would race with
  // them.
  background_->stop();
  // The index job made the index on the joined dataset's table over the join column (dropping it succeeds
  // only when it exists).
  EXPECT_TRUE(cache_->DropIndex(ctx_, "t_clients", "col_0"));
  // The second drop has to fail, which proves that the first one removed a real index.
  EXPECT_FALSE(cache_->DropIndex(ctx_, "t_clients", "col_0"));
  // The count job has failed (no data query service): the count stays 0.
  EXPECT_EQ(stored(d->Base.Id).Metadata.Count, 0);
}

}  // namespace
}  // namespace manager::internal::use_cases::dataset_use_case
