#pragma once
// One AMQP 0-9-1 broker connection and its channels. The client library is not thread-safe, so one I/O
// thread owns the socket, every channel and the heartbeats; channel operations are posted to it and the
// calling thread waits for the outcome. Deliveries of a consumer are handed to its DeliveryStream.
//
//   auto bc = BrokerConnection::open(DialConfig::from_url("amqp://guest:guest@127.0.0.1:5672/"));
//   auto ch = (*bc)->channel();
//   (*ch)->exchange_declare({.Name = "events", .Kind = "topic"});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/rabbitmq/oneshot.hpp"

namespace tools::rabbitmq {

using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

// An AMQP field table as a JSON object: texts are long strings, integers signed 64-bit ("l"), booleans,
// doubles, nested objects are tables and arrays field arrays. Null or an empty object is the empty table.
using Table = nlohmann::json;

struct ExchangeParams {
  std::string Name{};
  std::string Kind = "topic";
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;  // declarations always wait for the broker's answer
  Table Args{};
};

struct QueueParams {
  std::string Name{};
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;  // declarations always wait for the broker's answer
  Table Args{};
};

inline constexpr uint8_t Transient = 1;
inline constexpr uint8_t Persistent = 2;

// The message of a publish: body and basic properties (empty texts and zero numbers are left unset).
// The basic properties a message carries, the same on the way out (Publishing) and in (Delivery).
struct Properties {
  Table Headers{};
  std::string ContentType{};
  std::string ContentEncoding{};
  uint8_t DeliveryMode = 0;  // 1 transient, 2 persistent; 0 leaves it unset
  uint8_t Priority = 0;
  std::string CorrelationId{};
  std::string ReplyTo{};
  std::string Expiration{};
  std::string MessageId{};
  std::optional<int64_t> Timestamp{};
  std::string Type{};
  std::string UserId{};
  std::string AppId{};
};

struct Publishing : Properties {
  std::string Body{};
};

struct Delivery : Properties {
  std::string Exchange{};
  std::string RoutingKey{};
  std::string ConsumerTag{};
  uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Body{};
};

// The deliveries of one consumer. Unbounded (the prefetch window bounds it); ends when the consumer is
// cancelled, its channel closes or the connection is lost.
class DeliveryStream {
 public:
  void push(Delivery d);
  void close();
  // The next delivery; nullopt once the stream ended and is drained, or when st stops.
  std::optional<Delivery> pop(std::stop_token st = {});
  std::optional<Delivery> pop_for(std::chrono::milliseconds d);
  bool closed() const;

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Delivery> q_;
  std::atomic<size_t> size_{0};
  bool closed_ = false;
};

struct QueueInfo {
  std::string Name{};
  uint32_t Messages = 0;
  uint32_t Consumers = 0;
};

struct DialConfig {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  int heartbeat_seconds = 10;
  int frame_max = 131072;
  std::chrono::milliseconds connect_timeout{10000};
  std::string connection_name;  // shown by the broker's tools

  // Parses "amqp://user:password@host:port/vhost" (percent-escapes decoded; an empty path is "/").
  static Result<DialConfig> from_url(const std::string& url);
  // The URL with the password masked, for log lines.
  std::string redacted() const;
};

class BrokerConnection;

// A channel handle. Every operation runs on the connection's I/O thread; after the broker closed the
// channel (for example on a failed declaration) or the connection was lost, operations fail.
class Channel {
 public:
  Status exchange_declare(const ExchangeParams& p);
  Status exchange_delete(const std::string& name);
  Result<QueueInfo> queue_declare(const QueueParams& p);
  // A passive declaration: the queue's counts, or the broker's error (which closes this channel).
  Result<QueueInfo> queue_inspect(const std::string& name);
  Status queue_bind(const std::string& queue, const std::string& key, const std::string& exchange,
                    const Table& args = {});
  Result<uint32_t> queue_purge(const std::string& name);
  Status queue_delete(const std::string& name);
  Status qos(uint16_t prefetch_count, uint32_t prefetch_size = 0, bool global = false);
  Result<std::shared_ptr<DeliveryStream>> consume(const std::string& queue, const std::string& consumer_tag,
                                                  bool auto_ack, bool exclusive, bool no_local, const Table& args = {});
  Status cancel(const std::string& consumer_tag);
  // One basic.get: the next ready message of the queue, or nullopt when none is ready. Without auto_ack
  // the delivery stays unsettled until ack, nack or reject.
  Result<std::optional<Delivery>> get(const std::string& queue, bool auto_ack);
  // Puts the channel in confirm mode: from then on publish() returns once the broker confirmed.
  Status confirm_select();
  // Outside confirm mode a publish is queued to the I/O thread in order and returns at once (the broker
  // answers nothing to it); a failed write ends the connection, which later calls report. At most 1024
  // such publishes wait per connection; past that a publish waits until it is written.
  Status publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& msg);
  Status ack(uint64_t tag, bool multiple = false);
  // Queues the acknowledgement without waiting for it to be written: fails only when the channel is
  // already closed. An ack the link drops before it reaches the broker leaves the delivery unsettled,
  // and the broker delivers it again, as with any ack lost in transit.
  Status ack_queued(uint64_t tag);
  Status nack(uint64_t tag, bool multiple, bool requeue);
  Status reject(uint64_t tag, bool requeue);
  Status close();

  bool is_closed() const { return closed_->load(std::memory_order_acquire); }
  uint16_t id() const { return id_; }
  const std::shared_ptr<BrokerConnection>& connection() const { return conn_; }

  Channel(std::shared_ptr<BrokerConnection> c, uint16_t id)
      : conn_(std::move(c)), id_(id), closed_(std::make_shared<std::atomic<bool>>(false)) {}

 private:
  friend class BrokerConnection;
  // queue.declare of p; a passive one only asks for the counts of an existing queue.
  Result<QueueInfo> declare_queue(const QueueParams& p, bool passive);
  // Runs one settlement (ack, nack, reject) on the connection's thread; a failed call ends the connection.
  template <class F>
  Status settle(F&& call);

  std::shared_ptr<BrokerConnection> conn_;
  uint16_t id_;
  std::shared_ptr<std::atomic<bool>> closed_;  // shared with the I/O thread, which never holds the handle
  std::atomic<bool> confirm_{false};           // confirm_select() succeeded
};

class BrokerConnection : public std::enable_shared_from_this<BrokerConnection> {
 public:
  // Dials, logs in and starts the I/O thread.
  static Result<std::shared_ptr<BrokerConnection>> open(const DialConfig& cfg);
  ~BrokerConnection();

  Result<std::shared_ptr<Channel>> channel();
  // Closes in order (the close notice then carries no error). Closing twice does nothing.
  Status close();
  bool is_closed() const;
  // The receiver gets nullopt after an orderly close, else the error that ended the connection.
  void notify_close(std::shared_ptr<OneShot<std::optional<Error>>> rx);
  // Whether the broker has blocked publishing (resource alarm).
  bool blocked() const;
  std::string local_addr() const;
  const DialConfig& config() const { return cfg_; }

  // Runs fn on the I/O thread and waits for it (used by Channel).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  BrokerConnection();
  DialConfig cfg_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::rabbitmq
