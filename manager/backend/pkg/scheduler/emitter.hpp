#pragma once
// The hand-over of fired jobs: the scheduler puts a copy of a job's record on the execute queue (or on the
// stop queue), the consumer takes them. Each queue holds 50 records; a sender waits while its queue is
// full.
//
//   auto emitter = scheduler::NewEventEmitter();
//   emitter->ExecuteJob(record, st);                  // false only when stopped or closed
//   while (auto ev = emitter->Receive(st)) { if (ev->kind == EmittedEvent::Kind::execute) run(ev->record); }

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "manager/backend/pkg/scheduler/models.hpp"

namespace manager::pkg::scheduler {

inline constexpr std::size_t kEmitterQueueCapacity = 50;

struct EmittedEvent {
  enum class Kind { execute, stop };
  Kind kind;
  ScheduledJobAttributes record;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // The next record of either queue (when both hold one, either may come first); nullopt once the token
  // stops or the emitter is closed and empty.
  virtual std::optional<EmittedEvent> Receive(std::stop_token st = {}) = 0;
  // Put a copy on the execute or the stop queue, waiting for room; an error only when the token stopped or
  // the emitter was closed first.
  virtual Status ExecuteJob(const ScheduledJobAttributes& record, std::stop_token st = {}) = 0;
  virtual Status StopJob(const ScheduledJobAttributes& record, std::stop_token st = {}) = 0;
  // Wakes every waiting sender and receiver; later sends fail.
  virtual void Close() = 0;
};

std::shared_ptr<EventEmitter> NewEventEmitter(std::size_t capacity = kEmitterQueueCapacity);

}  // namespace manager::pkg::scheduler
