/*
 * Turns each change event of one table into a settled delivery and an up-to-date mirror.
 * RouterBind sends four routing keys to the public handlers; the row events share one path that
 * decodes the body, checks its epoch and applies the row, while epoch events stop after the check.
 * Whatever cannot be decoded, ordered or applied ends in a rebuild through sync_, which also
 * supplies the epoch store and the executor. NewConsumer checks the mirror, and rebuilds it if
 * needed, before handing the object out.
 */
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"

#include <fmt/format.h>

#include "common/backend/tools/rabbitmq/middlewares/logger/logger.hpp"
#include "common/backend/tools/rabbitmq/middlewares/otel/otel.hpp"

namespace tools::synchronizer::consumer {

namespace rmq = tools::rabbitmq;
using transport::PrintLine;

// p_ is declared before sync_, so it copies the parameters before they are moved away; swapping
// the members would leave p_ with moved-from values.
Consumer::Consumer(Params p, std::vector<PrimarySyncOption> options) : p_(p), sync_(std::move(p), std::move(options)) {}

void Consumer::log_error(const std::string& text) {
  if (p_.AppLog) p_.AppLog->error(text);
  else PrintLine(text);
}

void Consumer::log_info(const std::string& text) {
  if (p_.AppLog) p_.AppLog->info(text);
  else PrintLine(text);
}

void Consumer::RouterBind(rmq::Router& router) {
  std::string exchange = fmt::format("{}.event.{}", p_.ProducerServiceName, p_.Entity);
  std::string queue = exchange + "." + p_.ServiceName;
  rmq::Table args = rmq::Table::object();
  // A full queue drops its oldest messages by default in RabbitMQ; the gap then shows up as a
  // break in the epochs. Zero or less sets no limit.
  if (p_.MaxEventsQueueLen > 0) args["x-max-length"] = p_.MaxEventsQueueLen;
  auto& g =
      router.Group({.Name = queue, .Durable = true, .Args = args}, {.Name = exchange, .Kind = "topic", .Durable = true},
                   {.PrefetchCount = 1}, {.ConsumerName = p_.ServiceName}, {rmq::WithWorkers(1)});
  // Four words cover all the keys below, such as "manager.event.column.create" for producer
  // "manager" and entity "column". A dot inside either name would add a word and miss this
  // pattern.
  g.Route("*.*.*.*", {rmq::middlewares::otel::Middleware(p_.ServiceName, {.propagator = p_.Propagator}),
                      rmq::middlewares::logger::Middleware(p_.LoggerConfig.Logger, p_.LoggerConfig.Formatter)});
  g.Route(exchange + ".create", [this](rmq::DeliveryContext& c) { Create(c); });
  g.Route(exchange + ".update", [this](rmq::DeliveryContext& c) { Update(c); });
  g.Route(exchange + ".delete", [this](rmq::DeliveryContext& c) { Delete(c); });
  g.Route(exchange + ".epoch", [this](rmq::DeliveryContext& c) { Epoch(c); });
}

// An empty result means the delivery is already acknowledged, so the caller must return without
// settling it again.
std::optional<transport::Request> Consumer::decode(rmq::DeliveryContext& c) {
  auto r = transport::DecodeRequest(c.delivery.Body);
  if (r) return std::move(*r);
  // Left unacknowledged it would stop the table's queue (prefetch 1): settle it and rebuild instead.
  PrintLine(fmt::format("json unmarshal event. Error: {}", r.error().what()));
  c.Ack();
  resynchronise(c.Context, "undecodable event");
  return std::nullopt;
}

bool Consumer::resynchronise(const Ctx& ctx, const std::string& reason) {
  log_info("Consumer. epoch not synchronized. primary sync start" + reason);
  if (auto s = sync_.SynchronizeRetrying(ctx, false); !s) {
    log_error("Consumer. synchronize failed" + s.error().what());
    return false;
  }
  PrintLine("Consumer. Primary sync success");
  return true;
}

Consumer::Check Consumer::synchronized_check(rmq::DeliveryContext& c, int64_t epoch) {
  auto ok = sync_.redis_cache().SynchronizedEpochCheck(c.Context, epoch);
  if (!ok) {
    log_error("Consumer. synchronized epoch check" + ok.error().what());
    // Rebuilt first: a delivery requeued before the rebuild would come back to a position of -1 and be
    // applied over the newer rows. It is requeued only when the rebuild failed.
    if (resynchronise(c.Context, "")) return Check::Covered;
    c.Nack(true, ok.error());
    return Check::Rejected;
  }
  if (*ok) return Check::Apply;
  // Unlike the unreadable position above, a broken sequence whose rebuild fails still lets the
  // event through.
  return resynchronise(c.Context, "") ? Check::Covered : Check::Apply;
}

// Every path settles the delivery exactly once: decode and a Rejected check have done so already,
// and the rest is acknowledged or requeued here.
void Consumer::handle(rmq::DeliveryContext& c, Kind kind) {
  auto r = decode(c);
  if (!r) return;
  switch (synchronized_check(c, r->Epoch)) {
    case Check::Rejected: return;  // comes again, and resynchronises again
    case Check::Covered: c.Ack(); return;
    case Check::Apply: break;
  }
  const auto& ex = sync_.event_executor();
  Status s = kind == Kind::Create   ? ex.CreateEventExec(c.Context, r->Value, r->Epoch)
             : kind == Kind::Update ? ex.UpdateEventExec(c.Context, r->Value, r->Epoch)
                                    : ex.DeleteEventExec(c.Context, r->Value, r->Epoch);
  if (s) {
    std::lock_guard l(failures_m_);
    failures_.erase(c.delivery.Body);
    c.Ack();
    return;
  }
  int failed;
  {
    std::lock_guard l(failures_m_);
    // Counted by body because a requeued event returns with the same bytes. With MaxApplyAttempts
    // at 3, failures one and two requeue it and the third sets it aside. The count is copied out
    // so that the lock is not held during the rebuild.
    failed = ++failures_[c.delivery.Body];
    if (failed >= p_.MaxApplyAttempts) failures_.erase(c.delivery.Body);
    if (failures_.size() > 1000) failures_.clear();  // bounded: counts are a hint, not state
  }
  if (failed < p_.MaxApplyAttempts) {
    c.Nack(true, s.error());
    return;
  }
  log_error(fmt::format("Consumer. event set aside after {} failed attempts: {}", failed, s.error().what()));
  // Once acknowledged the event is gone from the queue, so its change can reach the mirror only
  // through the rebuild.
  c.Ack();
  resynchronise(c.Context, "");
}

void Consumer::Create(rmq::DeliveryContext& c) { handle(c, Kind::Create); }
void Consumer::Update(rmq::DeliveryContext& c) { handle(c, Kind::Update); }
void Consumer::Delete(rmq::DeliveryContext& c) { handle(c, Kind::Delete); }

// Carries no row to apply, so Apply and Covered both just acknowledge; a Rejected delivery was
// already returned to the queue.
void Consumer::Epoch(rmq::DeliveryContext& c) {
  auto r = decode(c);
  if (!r) return;
  if (synchronized_check(c, r->Epoch) != Check::Rejected) c.Ack();
}

// A failed check or rebuild returns the error and no consumer, so a caller never binds routes for
// a mirror that was not verified.
Result<std::unique_ptr<Consumer>> NewConsumer(std::vector<PrimarySyncOption> options, Params p) {
  auto c = std::make_unique<Consumer>(std::move(p), std::move(options));
  const auto check_ctx = Ctx().with_timeout(kStartupCheckTimeout);
  auto ok = c->primary_sync().SynchronizationCheck(check_ctx, true);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) {
    PrintLine("Primary sync start");
    // The rebuild gets a fresh deadline, so time spent on the check does not shorten it.
    if (auto s = c->primary_sync().SynchronizeRetrying(Ctx().with_timeout(kStartupSyncTimeout), true); !s)
      return std::unexpected(s.error());
    PrintLine("Primary sync success");
  }
  return c;
}

}  // namespace tools::synchronizer::consumer
