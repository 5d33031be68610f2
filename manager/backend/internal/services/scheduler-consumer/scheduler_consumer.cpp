/*
 * Moves fired jobs from the event emitter to an executor, where each runs its scheduled update.
 * Listen blocks its caller's thread until the context ends, while failures inside a task go to the
 * error log and leave the loop running.
 */
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::scheduler_consumer {

namespace pf = ::tools::platform;
using ::manager::pkg::scheduler::EmittedEvent;

SchedulerConsumer::SchedulerConsumer(std::shared_ptr<::manager::pkg::scheduler::EventEmitter> emitter,
                                     std::shared_ptr<ScheduledUpdater> updater,
                                     std::function<void(const std::string&)> error_log, Options options)
    : emitter_(::tools::di::NotNil(std::move(emitter))),
      updater_(::tools::di::NotNil(std::move(updater))),
      error_log_(std::move(error_log)),
      tasks_(pf::Executor::Options{.name = "sched-consume",
                                   .threads = 1,
                                   .max_threads = std::max<std::size_t>(1, options.max_tasks),
                                   .queue_capacity = options.queue_capacity,
                                   .overflow = pf::Executor::Overflow::block}) {}

// Tasks hold a bare this, so they must be finished or dropped before the members go away.
SchedulerConsumer::~SchedulerConsumer() { tasks_.stop(pf::Executor::StopMode::cancel); }

Status SchedulerConsumer::Listen(const Ctx& ctx) {
  while (auto ev = emitter_->Receive(ctx.stop_token())) {
    if (ev->kind == EmittedEvent::Kind::stop) continue;
    // Copied out because the event is gone by the time the task may run.
    const uint64_t id = ev->record.Id;
    auto st = tasks_.submit(
        [this, id] {
          try {
            if (auto s = updater_->PerformScheduledUpdate(Ctx(), id); !s && error_log_) {
              error_log_(fmt::format("scheduler_consumer SchedulerConsumer Listen PerformScheduledUpdate failed: {}",
                                     s.error().what()));
            }
          } catch (const std::exception& e) {
            if (error_log_) error_log_(fmt::format("scheduler_consumer SchedulerConsumer Listen panic: {}", e.what()));
          }
        },
        ctx);
    // Passing ctx to submit lets the end of the run break a wait on a full queue.
    if (!st) break;  // the run ended while waiting for room
  }
  return {};
}

}  // namespace manager::internal::services::scheduler_consumer
