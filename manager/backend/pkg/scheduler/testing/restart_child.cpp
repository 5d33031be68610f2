// A process that holds a job storage, a scheduler and a consumer on a metadata database, for the tests that
// kill it and start it again:
//
//   scheduler-restart-child <dsn> add|serve <clock offset in seconds>
//
// "add" stores an interval job (every 2 s, no grace) first and prints "added <id>"; both then serve. Each
// fired job prints "fired <id> last=<ns> count=<n> error=<text>" (the stored row as the run finds it) and is
// finalized. The clock runs the given number of seconds ahead of the system's. The process ends by itself
// after two minutes.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"
#include "manager/backend/pkg/scheduler/scheduler.hpp"

namespace {

namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
namespace consumer = ::manager::internal::services::scheduler_consumer;
using namespace std::chrono;

class AheadClock final : public pf::Clock {
 public:
  explicit AheadClock(seconds ahead) : ahead_(ahead) {}
  system_clock::time_point now() const override { return system_clock::now() + ahead_; }

 private:
  seconds ahead_;
};

class PrintAndFinalize final : public consumer::ScheduledUpdater {
 public:
  PrintAndFinalize(sched::JobStorageRepo& storage, sched::Scheduler*& s) : storage_(storage), s_(s) {}
  pf::Status PerformScheduledUpdate(const pf::Ctx& ctx, uint64_t id) override {
    auto row = storage_.GetByID(ctx.with_timeout(seconds(30)), id);
    if (!row || !*row) return pf::fail("row not readable");
    const auto& r = **row;
    int64_t last = r.LastFireTimeUTC ? r.LastFireTimeUTC->time_since_epoch().count() : 0;
    std::cout << "fired " << id << " last=" << last << " count=" << r.NumberOfExecutions << " error=" << r.LastError
              << std::endl;
    return s_->FinalizeJob(id, std::nullopt);
  }

 private:
  sched::JobStorageRepo& storage_;
  sched::Scheduler*& s_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: scheduler-restart-child <dsn> add|serve <clock offset in seconds>\n";
    return 2;
  }
  const std::string mode = argv[2];
  auto clock = std::make_shared<AheadClock>(seconds(std::stoll(argv[3])));
  auto db = db_connector::OpenDB("postgres", argv[1]);
  if (!db) {
    std::cerr << db.error().what() << "\n";
    return 1;
  }
  auto storage = sched::NewJobStorageRepo(::db_connector::tx::NewDBExtractor(*db), clock);
  auto emitter = sched::NewEventEmitter();
  pf::TimerService timers;
  sched::Scheduler* s = nullptr;
  auto updater = std::make_shared<PrintAndFinalize>(*storage, s);
  auto line = [](const std::string& l) { std::cerr << l << std::endl; };
  sched::Scheduler scheduler(storage, emitter, timers, clock, {.info = line, .warn = line, .error = line},
                             {.start_refresher = false});
  s = &scheduler;
  if (mode == "add") {
    sched::ScheduledJobAttributes job;
    job.SchedulerTrigger = "interval";
    job.IntervalTriggerNS = nanoseconds(seconds(2)).count();
    auto id = scheduler.AddJob(pf::Ctx().with_timeout(seconds(30)), job);
    if (!id) {
      std::cerr << id.error().what() << "\n";
      return 1;
    }
    std::cout << "added " << *id << std::endl;
  }
  scheduler.Start();
  consumer::SchedulerConsumer c(emitter, updater, line);
  (void)c.Listen(pf::Ctx().with_timeout(minutes(2)));
  return 0;
}
