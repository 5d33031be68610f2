#pragma once
// One broker channel for table replication: declares a topic exchange and optionally one queue bound to
// it with the given keys, publishes JSON messages, consumes the queue through a callback, inspects and
// purges queues and settles deliveries.
//
//   auto ch = NewChannel(conn, "rpc", "manager.rpc.request.column", "", 0, false,
//                        {"manager.rpc.request.column"}, true, false, rt.tracer);
//   (*ch)->Listen([](const Ctx& ctx, const Delivery& d) { ... });   // one delivery after another
//   (*ch)->Close();                                                  // ends the Listen task
//
// A channel is never reopened: after the broker closed it (a failed passive declaration, a lost
// connection) every operation fails and a running Listen task has ended; open a new one. Listen's task
// is joined by Close() or the destructor; the callback may call Close() of its own channel, but the
// channel must not be destroyed from inside its callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::synchronizer::transport {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;
using tools::rabbitmq::Delivery;

using ListenFunc = std::function<void(const Ctx&, const Delivery&)>;
// Deliveries already waiting are handed over together (at least one, at most the batch limit).
using ListenBatchFunc = std::function<void(const Ctx&, std::vector<Delivery>&)>;

struct QueueState {
  bool exists = false;
  uint32_t messages = 0;
};

class ChannelListenerInterface {
 public:
  virtual ~ChannelListenerInterface() = default;
  virtual Status Ack(const Delivery& d) = 0;
  virtual Status Close() = 0;
  virtual Result<std::optional<Delivery>> GetMessage() = 0;
  virtual Status Listen(ListenFunc callback) = 0;
  // Listen, handing over at once up to max_batch deliveries that are already there.
  virtual Status ListenBatch(ListenBatchFunc callback, size_t max_batch) = 0;
  virtual Status Nack(const Delivery& d, bool multiple, bool requeue) = 0;
  virtual Status QueueClear() = 0;
  virtual Status QueueClearByName(const std::string& name) = 0;
  virtual QueueState QueueInspect() = 0;
  virtual QueueState QueueInspectByName(const std::string& name) = 0;
  // True once the Listen task saw its delivery stream end (channel or connection closed).
  virtual bool ListenEnded() const = 0;
};

class Channel : public ChannelListenerInterface {
 public:
  // The propagator reads the trace context that the callbacks of Listen run in (the service's; required).
  Channel(std::shared_ptr<tools::rabbitmq::Channel> ch, std::string exchange, std::string queue, std::string reply_to,
          int max_queue_len, bool durable, std::vector<std::string> keys, bool auto_ack, bool auto_delete,
          std::shared_ptr<tools::tracing::TextMapPropagator> propagator);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Publishes the JSON text with the first binding key.
  Status Send(const nlohmann::json& value);
  Status SendTo(const std::string& routing_key, const nlohmann::json& value);

  Status Ack(const Delivery& d) override;
  Status Close() override;
  Result<std::optional<Delivery>> GetMessage() override;
  Status Listen(ListenFunc callback) override;
  Status ListenBatch(ListenBatchFunc callback, size_t max_batch) override;
  Status Nack(const Delivery& d, bool multiple, bool requeue) override;
  Status QueueClear() override;
  Status QueueClearByName(const std::string& name) override;
  QueueState QueueInspect() override;
  QueueState QueueInspectByName(const std::string& name) override;
  bool ListenEnded() const override { return listen_ended_.load(); }

  const std::string& queue() const { return queue_; }
  const std::string& exchange() const { return exchange_; }

 private:
  std::shared_ptr<tools::rabbitmq::Channel> ch_;
  std::string exchange_, queue_, reply_to_;
  int max_queue_len_;
  bool durable_;
  std::vector<std::string> keys_;
  bool auto_ack_, auto_delete_;
  std::shared_ptr<tools::tracing::TextMapPropagator> propagator_;
  std::mutex close_m_;
  std::atomic<bool> listen_ended_{false};
  std::jthread listener_;
};

// Opens a channel on the connection's current link, declares the exchange (topic) and, when queue is not
// empty, the queue ("x-max-length" when max_queue_len > 0) bound with every key in order.
Result<std::unique_ptr<Channel>> NewChannel(const std::shared_ptr<tools::rabbitmq::Connection>& conn,
                                            const std::string& exchange, const std::string& queue,
                                            const std::string& reply_to, int max_queue_len, bool durable,
                                            const std::vector<std::string>& keys, bool auto_ack, bool auto_delete,
                                            std::shared_ptr<tools::tracing::TextMapPropagator> propagator);

// NewChannel without a reply-to.
Result<std::unique_ptr<ChannelListenerInterface>> NewChannelListener(
    const std::shared_ptr<tools::rabbitmq::Connection>& conn, const std::string& exchange, const std::string& queue,
    const std::vector<std::string>& keys, int max_queue_len, bool durable, bool auto_ack, bool auto_delete,
    std::shared_ptr<tools::tracing::TextMapPropagator> propagator);

}  // namespace tools::synchronizer::transport
