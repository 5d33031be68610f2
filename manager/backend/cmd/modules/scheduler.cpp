#include "manager/backend/cmd/modules/scheduler.hpp"

#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/internal/repository/dataset-schedule-update-repo/dataset_schedule_update_repo.hpp"
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"
#include "manager/backend/pkg/scheduler/scheduler.hpp"

namespace manager::cmd::modules {

namespace sched = ::manager::pkg::scheduler;
namespace consumer = ::manager::internal::services::scheduler_consumer;

// Hands each fired job to the updater the dataset module gives (it is built after the scheduler, which it
// needs itself).
class Scheduler::Forward final : public consumer::ScheduledUpdater {
 public:
  void set(std::shared_ptr<consumer::ScheduledUpdater> t) {
    std::lock_guard lock(mu_);
    target_ = std::move(t);
  }
  bool set() const {
    std::lock_guard lock(mu_);
    return target_ != nullptr;
  }
  Status PerformScheduledUpdate(const Ctx& ctx, uint64_t job_id) override {
    std::shared_ptr<consumer::ScheduledUpdater> t;
    {
      std::lock_guard lock(mu_);
      t = target_;
    }
    if (!t) return ::tools::platform::fail("cmd modules Scheduler PerformScheduledUpdate failed: no updater");
    return t->PerformScheduledUpdate(ctx, job_id);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<consumer::ScheduledUpdater> target_;
};

void Scheduler::use_updater(std::shared_ptr<consumer::ScheduledUpdater> updater) { updater_->set(std::move(updater)); }

Scheduler::Scheduler(Core& core) {
  storage_ = sched::NewJobStorageRepo(core.extractor, core.clock);
  emitter_ = sched::NewEventEmitter();
  sched::Logs logs{core.log.trace_sink(), core.log.info_sink(), core.log.warn_sink(), core.log.error_sink()};
  scheduler_ = std::make_unique<sched::Scheduler>(storage_, emitter_, core.timers, core.clock, std::move(logs),
                                                  sched::Options{.start_refresher = false});
  schedules_ =
      ::manager::internal::repository::dataset_schedule_update_repo::NewDatasetScheduleRepo(core.extractor, core.clock);
  updater_ = std::make_shared<Forward>();
  consumer_ = std::make_unique<consumer::SchedulerConsumer>(emitter_, updater_, core.log.error_sink());
}

Scheduler::~Scheduler() {
  // The scheduler first: its life context ends the statements of a finalization still running.
  scheduler_->Shutdown();
  consumer_.reset();
  emitter_->Close();
}

Status Scheduler::Listen(const Ctx& ctx) {
  // The updater is required: no job fires before the one that runs it is given.
  if (!updater_->set()) return ::tools::platform::fail("cmd modules Scheduler Listen failed: no updater of fired jobs");
  scheduler_->Start();
  return consumer_->Listen(ctx);
}

}  // namespace manager::cmd::modules
