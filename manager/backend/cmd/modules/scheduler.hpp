#pragma once
// Scheduled reloads: the job scheduler with its storage and event emitter, the dataset reload schedule
// repository and the scheduler consumer. The scheduler's refresher starts with Listen (after the schema
// check), the consumer's loop is the run's task.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::pkg::scheduler {
class Scheduler;
class EventEmitter;
class JobStorageRepo;
}  // namespace manager::pkg::scheduler
namespace manager::internal::repository::dataset_schedule_update_repo {
class Repository;
}
namespace manager::internal::services::scheduler_consumer {
class SchedulerConsumer;
class ScheduledUpdater;
}  // namespace manager::internal::services::scheduler_consumer

namespace manager::cmd::modules {

class Scheduler final : public Module {
 public:
  explicit Scheduler(Core& core);
  ~Scheduler() override;
  std::vector<::manager::api::http::Route> routes() override { return {}; }

  // The run's task: starts the refresher, then hands fired jobs on until the run ends.
  Status Listen(const Ctx& ctx);

  // Who runs fired jobs (the dataset use case): required before Listen, which fails without it.
  void use_updater(std::shared_ptr<::manager::internal::services::scheduler_consumer::ScheduledUpdater> updater);

  // exports
  ::manager::pkg::scheduler::Scheduler& scheduler() { return *scheduler_; }
  const std::shared_ptr<::manager::internal::repository::dataset_schedule_update_repo::Repository>& schedules() const {
    return schedules_;
  }

 private:
  std::shared_ptr<::manager::pkg::scheduler::JobStorageRepo> storage_;
  std::shared_ptr<::manager::pkg::scheduler::EventEmitter> emitter_;
  std::unique_ptr<::manager::pkg::scheduler::Scheduler> scheduler_;
  std::shared_ptr<::manager::internal::repository::dataset_schedule_update_repo::Repository> schedules_;
  class Forward;
  std::shared_ptr<Forward> updater_;
  std::unique_ptr<::manager::internal::services::scheduler_consumer::SchedulerConsumer> consumer_;
};

}  // namespace manager::cmd::modules
