/*
 * Bounded in-memory hand-over from senders to receivers through two queues, execute and stop. Both
 * senders go through put, which blocks while its own queue is full; Receive takes from either. One
 * mutex guards all mutable state, and closing still lets queued records drain.
 */
#include "manager/backend/pkg/scheduler/emitter.hpp"

namespace manager::pkg::scheduler {

namespace {

namespace pf = ::tools::platform;

class inmemoryEmitter final : public EventEmitter {
 public:
  // With capacity 0 the test size < 0 would never hold, so every send would block until stopped or
  // closed.
  explicit inmemoryEmitter(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<EmittedEvent> Receive(std::stop_token st) override {
    std::unique_lock l(m_);
    // The predicate is rechecked on stop, so a queued record is still returned after the token
    // stops.
    if (!cv_.wait(l, st, [&] { return closed_ || !execute_.empty() || !stop_.empty(); })) return std::nullopt;
    // Alternate when both hold records, so neither queue starves the other.
    bool take_stop = !stop_.empty() && (execute_.empty() || prefer_stop_);
    prefer_stop_ = !prefer_stop_;
    auto& q = take_stop ? stop_ : execute_;
    if (q.empty()) return std::nullopt;  // closed and drained
    EmittedEvent ev{take_stop ? EmittedEvent::Kind::stop : EmittedEvent::Kind::execute, std::move(q.front())};
    q.pop_front();
    // Senders and receivers share one condition variable; notify_one could wake a waiter whose
    // predicate is still false.
    cv_.notify_all();
    return ev;
  }

  Status ExecuteJob(const ScheduledJobAttributes& record, std::stop_token st) override {
    return put(execute_, record, st);
  }
  Status StopJob(const ScheduledJobAttributes& record, std::stop_token st) override { return put(stop_, record, st); }

  void Close() override {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Status put(std::deque<ScheduledJobAttributes>& q, const ScheduledJobAttributes& record, std::stop_token st) {
    std::unique_lock l(m_);
    if (!cv_.wait(l, st, [&] { return closed_ || q.size() < capacity_; })) return pf::fail("context canceled");
    // Checked after the wait because closing also ends it, even with room left.
    if (closed_) return pf::fail("scheduler event emitter closed");
    q.push_back(record);
    cv_.notify_all();
    return {};
  }

  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<ScheduledJobAttributes> execute_, stop_;
  bool prefer_stop_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<EventEmitter> NewEventEmitter(std::size_t capacity) {
  return std::make_shared<inmemoryEmitter>(capacity);
}

}  // namespace manager::pkg::scheduler
