#pragma once
// The intake of notification events: "notifications.<event type>" on the durable topic exchange
// "notifications", one worker. A body that does not decode is refused without requeue; a store failure
// is refused with requeue after a back-off, so a database outage loses nothing. An event whose data the
// database refuses (a user id it cannot hold, text it cannot store, a violated constraint) would be
// refused on every delivery: it is logged with the reason and acknowledged.

#include <chrono>
#include <memory>
#include <mutex>

#include "common/backend/tools/rabbitmq/delivery_context.hpp"
#include "common/backend/tools/rabbitmq/router.hpp"
#include "services/notifications/internal/notifications-use-case/notifications_use_case.hpp"

namespace services::notifications::api::amqp {

struct Options {
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{15000};
};

struct RouterParams {
  std::string exchange = "notifications";
  std::string queue = "notifications.user_notifications";
  int prefetch = 10;
};

// The event as published, decoded into the record the store takes.
tools::platform::Result<internal::notifications_repository::UserNotification> DecodeEvent(
    const std::string& routing_key, const std::string& body);

// Whether a store failure is the database refusing the event's data, not the database being away.
bool refused(const tools::platform::Error& e);

class Handler {
 public:
  Handler(std::shared_ptr<internal::notifications_use_case::UseCase> uc, std::shared_ptr<tools::logging::Logger> log,
          Options options = {});
  void ProcessAndBroadcastNotification(tools::rabbitmq::DeliveryContext& d);

 private:
  std::chrono::milliseconds next_pause();
  std::shared_ptr<internal::notifications_use_case::UseCase> uc_;
  std::shared_ptr<tools::logging::Logger> log_;
  Options options_;
  std::mutex m_;
  int failures_ = 0;
};

std::shared_ptr<tools::rabbitmq::Router> NewRouter(const std::shared_ptr<Handler>& handler, const RouterParams& p);

}  // namespace services::notifications::api::amqp
