#pragma once
// The consuming side of one replicated table: keeps "<table>_read_only" equal to the producer's table
// from its change events, checks their epochs, and resynchronises whenever something may be missing.
//
//   consumer::Params p{.DB = db, .Redis = redis, .Rabbit = conn, .ServiceName = "dashboards",
//                      .ProducerServiceName = "manager", .Entity = "column", .MaxEventsQueueLen = 10000,
//                      .Fields = {"id", "update_date", "name"}};
//   p.AddExtendedFuncs(OnEventCreateFunc(...));
//   auto c = NewConsumer({}, p);        // resynchronises first when the mirror cannot be trusted
//   (*c)->RouterBind(*router);          // before the consumer server serves
//
// Events of a table are applied one after another (one worker, prefetch 1). An event whose body is not a
// Request is acknowledged, logged and answered by a resynchronisation; one that fails to apply comes back
// until MaxApplyAttempts deliveries failed, then it is set aside the same way.
//
// An event that breaks the epoch sequence starts a resynchronisation. When that succeeds the event is
// acknowledged without being applied: the producer read its rows after the event was published, so the
// mirror already holds that change or a newer one, and the events after it that the resynchronisation
// purged are covered the same way. Applying it then would write an older state over a newer one (a create
// whose row was deleted since would stay in the mirror for good). Only when the resynchronisation fails
// is the event applied as it stands; the position is then 0 and the next event resynchronises again.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/backend/tools/rabbitmq/delivery_context.hpp"
#include "common/backend/tools/rabbitmq/router.hpp"
#include "common/backend/tools/synchronizer/consumer/primary_sync.hpp"

namespace tools::synchronizer::consumer {

class Consumer {
 public:
  Consumer(Params p, std::vector<PrimarySyncOption> options);

  void RouterBind(tools::rabbitmq::Router& router);

  void Create(tools::rabbitmq::DeliveryContext& c);
  void Update(tools::rabbitmq::DeliveryContext& c);
  void Delete(tools::rabbitmq::DeliveryContext& c);
  void Epoch(tools::rabbitmq::DeliveryContext& c);

  PrimarySync& primary_sync() { return sync_; }

 private:
  enum class Kind { Create, Update, Delete };
  void handle(tools::rabbitmq::DeliveryContext& c, Kind kind);
  std::optional<transport::Request> decode(tools::rabbitmq::DeliveryContext& c);
  enum class Check {
    Apply,     // the event continues the sequence, or the resynchronisation it started failed
    Covered,   // a resynchronisation succeeded after the event was published: it is acknowledged, not applied
    Rejected,  // the position could not be read nor the mirror rebuilt: rejected with requeue
  };
  Check synchronized_check(tools::rabbitmq::DeliveryContext& c, int64_t epoch);
  // True when the mirror was rebuilt.
  bool resynchronise(const Ctx& ctx, const std::string& reason);
  void log_error(const std::string& text);
  void log_info(const std::string& text);

  Params p_;
  PrimarySync sync_;
  std::mutex failures_m_;
  std::map<std::string, int> failures_;  // failed applications per event body
};

// The bounds of NewConsumer's start-up work: reading the stored position, and the resynchronisation it
// runs when the mirror cannot be trusted.
inline constexpr std::chrono::seconds kStartupCheckTimeout{30};
inline constexpr std::chrono::minutes kStartupSyncTimeout{10};

Result<std::unique_ptr<Consumer>> NewConsumer(std::vector<PrimarySyncOption> options, Params p);

}  // namespace tools::synchronizer::consumer
