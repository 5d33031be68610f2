/*
 * Consumes notification events from the queue, stores and sends each through the use case, and
 * decides whether the broker may forget a delivery, drop it or offer it again. NewRouter ties the
 * queue to a Handler; the Handler decodes the delivery, passes the record on and settles it once
 * on each return path. Failed stores are counted across deliveries under a mutex, so the pause
 * before a requeue grows until a store succeeds.
 */
#include "services/notifications/api/amqp/amqp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace services::notifications::api::amqp {

using tools::platform::fail;
using tools::rabbitmq::DeliveryContext;

tools::platform::Result<internal::notifications_repository::UserNotification> DecodeEvent(
    const std::string& routing_key, const std::string& body) {
  internal::notifications_repository::UserNotification n;
  const std::string prefix = "notifications.";
  // The prefix is cut only at the very start: "notifications.dataset_loaded" gives
  // "dataset_loaded", while a key without it is kept whole.
  n.event_type = routing_key.rfind(prefix, 0) == 0 ? routing_key.substr(prefix.size()) : routing_key;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into NotificationEvent");
    if (auto it = j.find("create_date"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return fail("json: create_date is not a time text");
      auto t = tools::types::UTCTime::parse_rfc3339(it->get<std::string>());
      if (!t) return fail(t.error().wrap("json: create_date"));
      n.create_date = *t;
    }
    if (auto it = j.find("users"); it != j.end() && !it->is_null()) {
      for (const auto& u : *it) n.users.push_back({0, u.get<std::uint64_t>(), false});
    }
    if (auto it = j.find("source_module_name"); it != j.end() && !it->is_null())
      n.source_module = it->get<std::string>();
    if (auto it = j.find("event_level"); it != j.end() && !it->is_null()) {
      // Read wide and checked before narrowing, since 256 cast straight to eight bits would become
      // 0.
      auto level = it->get<std::int64_t>();
      if (level < 0 || level > 255) return fail("json: event_level out of range");
      n.event_level = static_cast<std::uint8_t>(level);
    }
    // Kept as JSON text, so an explicit null becomes the text null, while an absent key leaves the
    // field at its default.
    if (auto it = j.find("event_data"); it != j.end()) n.event_data = it->dump();
  } catch (const std::exception& ex) {
    // Malformed JSON and values of the wrong type are thrown by the JSON library; here they become
    // an ordinary failed Result.
    return fail(ex.what());
  }
  return n;
}

bool refused(const tools::platform::Error& e) {
  const auto* db = tools::db::find_db_error(e);
  return db && db->data_refused();
}

Handler::Handler(std::shared_ptr<internal::notifications_use_case::UseCase> uc,
                 std::shared_ptr<tools::logging::Logger> log, Options options)
    : uc_(tools::di::NotNil(std::move(uc))), log_(tools::di::NotNil(std::move(log))), options_(options) {}

std::chrono::milliseconds Handler::next_pause() {
  std::lock_guard lk(m_);
  // With 500 ms and 15 s the pauses run 500, 1000, 2000, 4000, 8000, then 15000, as 16000 is
  // capped. Doubling stops at the maximum, so a long outage cannot overflow the value.
  auto pause = options_.retry_first;
  for (int i = 0; i < failures_ && pause < options_.retry_max; ++i) pause *= 2;
  ++failures_;
  return std::min(pause, options_.retry_max);
}

void Handler::ProcessAndBroadcastNotification(DeliveryContext& d) {
  auto n = DecodeEvent(d.delivery.RoutingKey, d.delivery.Body);
  log_->debugf("Got notification event with event type - {}", n ? n->event_type : d.delivery.RoutingKey);
  if (!n) {
    log_->errorf("error during binding delivery json: {}", n.error().what());
    d.Nack(false, n.error());
    return;
  }
  auto st = uc_->CreateNotificationAndSend(tools::service_request::UserContext(d.Context), &*n);
  if (!st && refused(st.error())) {
    // Stored again it would be refused again: acknowledged, so the queue moves on.
    log_->errorf("notification event refused by the database, not stored: {}", st.error().what());
    d.Ack();
    return;
  }
  if (!st) {
    log_->errorf("error during creating and sending notification: {}", st.error().what());
    (void)d.Context.sleep_for(next_pause());
    // Requeued only after the pause, because the broker may redeliver at once and an outage would
    // become a busy loop.
    d.Nack(true, st.error());
    return;
  }
  {
    // Only a successful store resets the back-off; a refused event leaves the count as it was.
    std::lock_guard lk(m_);
    failures_ = 0;
  }
  d.Ack();
}

std::shared_ptr<tools::rabbitmq::Router> NewRouter(const std::shared_ptr<Handler>& handler, const RouterParams& p) {
  auto router = tools::rabbitmq::NewRouter();
  tools::rabbitmq::ExchangeParams e;
  e.Name = p.exchange;
  e.Kind = "topic";
  e.Durable = true;
  tools::rabbitmq::QueueParams q;
  q.Name = p.queue;
  q.Durable = true;
  auto& g = router->Group(q, e, tools::rabbitmq::QualityOfService{.PrefetchCount = p.prefetch, .PrefetchSize = 0},
                          tools::rabbitmq::ConsumerParams{.ConsumerName = "notifications"});
  // The star matches exactly one word, so "notifications.a.b" is not matched. The lambda's copy of
  // the pointer keeps the handler alive as long as the route.
  g.Route("notifications.*", [handler](DeliveryContext& d) { handler->ProcessAndBroadcastNotification(d); });
  return router;
}

}  // namespace services::notifications::api::amqp
