/*
 * Turns row changes into numbered events and sends a periodic "epoch" event from a background
 * task. Both paths meet in publish_locked, which draws the number and publishes while m_ is held,
 * so the order of numbers is the order of publication. Row events also read their row under m_.
 * NewProducer starts the task once the object is complete, and the destructor joins it before the
 * members it uses go away.
 */
#include "common/backend/tools/synchronizer/producer/producer.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace tools::synchronizer::producer {

namespace rmq = tools::rabbitmq;
using tools::platform::fail;

std::string EpochKey(const std::string& service, const std::string& entity) {
  return fmt::format("sync:epoch:{}:{}", service, entity);
}

Producer::Producer(Params p, std::shared_ptr<rmq::Publisher> publisher)
    : p_(std::move(p)), pub_(std::move(publisher)), rows_(p_.DB->dialect(), p_.Entity, p_.Columns) {}

Producer::~Producer() {
  if (epoch_task_.joinable()) {
    epoch_task_.request_stop();
    sleep_cv_.notify_all();
    epoch_task_.join();
  }
}

void Producer::start_epoch_task() {
  // Zero or a negative interval means 60 s. The first event goes out at once and the wait follows,
  // so the default sends at about 0 s, 60 s and 120 s.
  auto every = p_.RegularEpochSendFrequency.count() > 0 ? p_.RegularEpochSendFrequency : std::chrono::seconds(60);
  epoch_task_ = std::jthread([this, every](std::stop_token st) {
    Ctx ctx = Ctx().with_stop_token(st);  // ends with the task, which bounds a publish's retries
    while (!st.stop_requested()) {
      (void)publish(ctx, "epoch", nullptr);
      std::unique_lock l(sleep_m_);
      // The predicate stays false, so a spurious wake-up does not shorten the interval; the wait
      // ends on the timeout or on a stop.
      sleep_cv_.wait_for(l, st, every, [] { return false; });
    }
  });
}

int64_t Producer::next_epoch(const Ctx& ctx) {
  auto n = p_.Redis->incr(ctx, EpochKey(p_.ServiceName, p_.Entity));
  return n ? *n : 0;  // without Redis the event still goes out, numbered 0, and consumers resynchronise
}

Status Producer::publish(const Ctx& ctx, const char* action, const nlohmann::json& value) {
  std::lock_guard l(m_);
  return publish_locked(ctx, action, value);
}

// The number is drawn before encoding, so an event that cannot be encoded leaves a gap: if it drew
// 42, the next one carries 43. For service "manager" and table "items" an update has the key
// "manager.event.items.update".
Status Producer::publish_locked(const Ctx& ctx, const char* action, const nlohmann::json& value,
                                bool take_number_only) {
  std::string key = fmt::format("{}.event.{}.{}", p_.ServiceName, p_.Entity, action);
  int64_t epoch = next_epoch(ctx);
  if (take_number_only) return {};
  rmq::Publishing msg;
  try {
    msg.Body = transport::EncodeRequest({value, epoch});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  msg.ContentType = "application/json";
  msg.DeliveryMode = rmq::Persistent;
  return pub_->Publish(ctx, key, false, false, msg);
}

// Calls publish_locked and not publish, because m_ is not recursive and is already held here.
Status Producer::event_row(const Ctx& ctx, const char* action, uint64_t id) {
  // The row is read under the lock that orders the table's events: read outside it, a create could carry
  // a row that a delete published ahead of it has already removed, and the mirror would keep the row.
  std::lock_guard l(m_);
  nlohmann::json value = nlohmann::json::object();
  // Id 0 reads nothing and publishes an empty object.
  if (id != 0) {
    auto conn = p_.DB->pool()->acquire(ctx);
    if (!conn) {
      (void)publish_locked(ctx, action, nullptr, true);
      return fail(conn.error().wrap("synchronizer producer read row failed"));
    }
    auto row = rows_.ById(ctx, **conn, static_cast<int64_t>(id));
    if (!row) {
      // Not published, but numbered: consumers see the gap and resynchronise.
      (void)publish_locked(ctx, action, nullptr, true);
      return fail(row.error().wrap("synchronizer producer read row failed"));
    }
    // A row that no longer exists is no error: the event goes out with the empty object.
    if (*row) value = std::move(**row);
  }
  return publish_locked(ctx, action, value);
}

Status Producer::EventCreate(const Ctx& ctx, uint64_t id) { return event_row(ctx, "create", id); }
Status Producer::EventUpdate(const Ctx& ctx, uint64_t id) { return event_row(ctx, "update", id); }
// A delete needs no read; its value is the bare id, where create and update carry a row object.
Status Producer::EventDelete(const Ctx& ctx, uint64_t id) { return publish(ctx, "delete", id); }

Status Producer::Broken() {
  if (pub_->Broken()) return fail("rabbit is broken");
  return {};
}

Result<std::unique_ptr<Producer>> NewProducer(Params p) {
  if (!p.DB || !p.Redis || !p.Rabbit) return fail("synchronizer NewProducer: database, Redis and broker are needed");
  std::vector<rmq::PublisherOption> opts{rmq::WithRetryPublish(), rmq::WithLogger(p.LoggerConfig)};
  tools::di::NotNil(p.Propagator);
  if (p.WithTraceInjection) opts.push_back(rmq::WithPublishTrace(p.Propagator));
  auto pub = rmq::Publisher::NewPublisher(p.Rabbit, {.Name = "events", .Kind = "topic", .Durable = true},
                                          p.Rabbit->log(), opts);
  if (!pub) return fail(pub.error());
  // p is moved here, so everything that reads it, such as the publisher's options, has to come
  // before.
  auto prod = std::make_unique<Producer>(std::move(p), *pub);
  prod->start_epoch_task();
  return prod;
}

}  // namespace tools::synchronizer::producer
