#include "common/backend/tools/rabbitmq/delivery_context.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::rabbitmq {

DeliveryContext::DeliveryContext(Ctx ctx, Delivery d, std::shared_ptr<Channel> ch, std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<tools::logging::Logger> log)
    : Context(std::move(ctx)),
      delivery(std::move(d)),
      channel(std::move(ch)),
      handlers_(std::move(handlers)),
      log_(tools::di::NotNil(std::move(log))) {}

void DeliveryContext::Next() {
  ++index_;
  while (index_ < static_cast<int>(handlers_.size())) {
    handlers_[static_cast<size_t>(index_)](*this);
    if (nacked_) {
      index_ = static_cast<int>(handlers_.size());
      break;
    }
    ++index_;
  }
}

bool DeliveryContext::Ack() {
  const auto& log = log_;
  if (nacked_) {
    log->warnf("message with key {} nacked", delivery.RoutingKey);
    return false;
  }
  if (acked_) return true;
  auto s = channel ? channel->ack_queued(delivery.DeliveryTag) : tools::platform::fail("no channel");
  if (!s) {
    log->warnf("RabbitMQ DeliveryContext Ack failed: {}", s.error().what());
    return false;
  }
  log->tracef("AMQP Consumer {} acknowledged", delivery.RoutingKey);
  acked_ = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const Error& err) {
  const auto& log = log_;
  if (acked_) {
    log->warnf("message with key {} acked", delivery.RoutingKey);
    return false;
  }
  if (nacked_) {
    log->warnf("message with key {} already nacked", delivery.RoutingKey);
    return false;
  }
  log->errorf("AMQP Consumer {} not acknowledged, error: {}", delivery.RoutingKey, err.what());
  auto s = channel ? channel->reject(delivery.DeliveryTag, requeue) : tools::platform::fail("no channel");
  if (!s) return false;
  nacked_ = true;
  return true;
}

Status DeliveryContext::BindJSON(nlohmann::json& target) const {
  try {
    target = nlohmann::json::parse(delivery.Body);
  } catch (const std::exception& ex) {
    return tools::platform::fail(ex.what());
  }
  return {};
}

}  // namespace tools::rabbitmq
