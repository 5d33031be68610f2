#pragma once
// One delivery on its way through its handler chain: the context handlers run in, the message, the
// channel it came on, and the settlement state (a delivery is settled at the broker at most once).

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/rabbitmq/broker.hpp"
#include "common/backend/tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

using tools::platform::Ctx;

class DeliveryContext {
 public:
  // Settlement lines (a failed or refused Ack, a Nack) go to log (the server's; required).
  DeliveryContext(Ctx ctx, Delivery d, std::shared_ptr<Channel> ch, std::vector<ControllerFunc> handlers,
                  std::shared_ptr<tools::logging::Logger> log);

  // Runs the rest of the chain; stops once the delivery was rejected.
  void Next();
  // Acknowledges once; a second call answers true without the broker; false after a rejection.
  bool Ack();
  // Rejects once (requeue as asked), logging the error; false when already settled or on failure.
  bool Nack(bool requeue, const Error& err);
  // Decodes the body as JSON into target.
  Status BindJSON(nlohmann::json& target) const;
  template <class T>
  Status BindJSON(T& target) const {
    nlohmann::json j;
    KV_CHECK(BindJSON(j));
    try {
      target = j.get<T>();
    } catch (const std::exception& ex) {
      return tools::platform::fail(ex.what());
    }
    return {};
  }

  bool Acked() const { return acked_; }
  bool Nacked() const { return nacked_; }

  Ctx Context;  // replaced by middlewares for the rest of the chain
  Delivery delivery;
  std::shared_ptr<Channel> channel;

 private:
  std::vector<ControllerFunc> handlers_;
  std::shared_ptr<tools::logging::Logger> log_;
  int index_ = -1;
  bool acked_ = false;
  bool nacked_ = false;
};

}  // namespace tools::rabbitmq
