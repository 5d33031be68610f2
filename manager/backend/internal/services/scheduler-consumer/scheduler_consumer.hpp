#pragma once
// The scheduler consumer: takes the jobs the scheduler fires from the event emitter and runs each one's
// scheduled update in a task of its own; stop events are dropped.
//
//   scheduler_consumer::SchedulerConsumer consumer(emitter, updater, log.error_sink());
//   run.go([&](const Ctx& c) { return consumer.Listen(c); });    // until the run ends
//
// Each task calls PerformScheduledUpdate with a fresh context (no deadline, no user, no transaction) and the
// record's id; its error is logged and dropped. Tasks run on the consumer's own executor, so a slow update
// never delays the next fired job.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "manager/backend/pkg/scheduler/emitter.hpp"

namespace manager::internal::services::scheduler_consumer {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

// What the consumer needs of the dataset use case.
class ScheduledUpdater {
 public:
  virtual ~ScheduledUpdater() = default;
  // Runs the scheduled update of the job and ends its run with the scheduler's FinalizeJob (or RemoveJob).
  virtual Status PerformScheduledUpdate(const Ctx& ctx, uint64_t job_id) = 0;
};

struct Options {
  // Updates running at once; more fired jobs wait in the queue.
  std::size_t max_tasks = 16;
  std::size_t queue_capacity = 1024;
};

class SchedulerConsumer {
 public:
  SchedulerConsumer(std::shared_ptr<::manager::pkg::scheduler::EventEmitter> emitter,
                    std::shared_ptr<ScheduledUpdater> updater, std::function<void(const std::string&)> error_log,
                    Options options = {});
  // Waits for the running updates (queued ones are dropped: their jobs are rebuilt from storage).
  ~SchedulerConsumer();

  // Takes events until ctx ends; answers no error.
  Status Listen(const Ctx& ctx);

 private:
  std::shared_ptr<::manager::pkg::scheduler::EventEmitter> emitter_;
  std::shared_ptr<ScheduledUpdater> updater_;
  std::function<void(const std::string&)> error_log_;
  ::tools::platform::Executor tasks_;
};

}  // namespace manager::internal::services::scheduler_consumer
