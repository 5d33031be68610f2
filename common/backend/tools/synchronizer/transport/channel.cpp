/*
 * Wraps one broker channel with its exchange, queue and binding keys, for sending, fetching and
 * consuming. NewChannel declares the topology and hands over a ready object; Listen and
 * ListenBatch then start a single thread that pops deliveries, groups them and runs the callback.
 * Listen is ListenBatch with batches of one. Closing the channel is what ends that thread when the
 * object is destroyed.
 */
#include "common/backend/tools/synchronizer/transport/channel.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::synchronizer::transport {

namespace rmq = tools::rabbitmq;
using tools::platform::fail;

Channel::Channel(std::shared_ptr<rmq::Channel> ch, std::string exchange, std::string queue, std::string reply_to,
                 int max_queue_len, bool durable, std::vector<std::string> keys, bool auto_ack, bool auto_delete,
                 std::shared_ptr<tools::tracing::TextMapPropagator> propagator)
    : ch_(std::move(ch)),
      exchange_(std::move(exchange)),
      queue_(std::move(queue)),
      reply_to_(std::move(reply_to)),
      max_queue_len_(max_queue_len),
      durable_(durable),
      keys_(std::move(keys)),
      auto_ack_(auto_ack),
      auto_delete_(auto_delete),
      propagator_(tools::di::NotNil(std::move(propagator))) {}

Channel::~Channel() {
  Close();
  // No stop is requested before this join, so it depends on Close having ended the stream the
  // thread pops from. The id check keeps a thread from joining itself.
  if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
}

// The first binding key serves as the default routing key.
Status Channel::Send(const nlohmann::json& value) {
  if (keys_.empty()) return fail("transport Channel Send: no binding key");
  return SendTo(keys_.front(), value);
}

Status Channel::SendTo(const std::string& routing_key, const nlohmann::json& value) {
  rmq::Publishing msg;
  try {
    msg.Body = value.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  msg.ContentType = "application/json";
  // Messages follow the channel's durability: persistent on a durable one, transient otherwise.
  msg.DeliveryMode = durable_ ? rmq::Persistent : rmq::Transient;
  msg.ReplyTo = reply_to_;
  return ch_->publish(exchange_, routing_key, false, false, msg);
}

// With auto-ack the broker counts a delivery as settled once it is sent, and settling it again is
// a protocol error that closes the channel. Such a call is treated as a programming error and ends
// the process.
static void require_manual_ack(bool auto_ack) {
  if (auto_ack) {
    std::fputs("Auto-ack is true\n", stderr);
    std::abort();
  }
}

Status Channel::Ack(const Delivery& d) {
  require_manual_ack(auto_ack_);
  return ch_->ack(d.DeliveryTag, false);
}

Status Channel::Nack(const Delivery& d, bool multiple, bool requeue) {
  require_manual_ack(auto_ack_);
  return ch_->nack(d.DeliveryTag, multiple, requeue);
}

Status Channel::Close() {
  // Makes the check and the close one step, so a second or concurrent call finds the channel
  // closed and succeeds.
  std::lock_guard l(close_m_);
  if (ch_->is_closed()) return {};
  return ch_->close();
}

Result<std::optional<Delivery>> Channel::GetMessage() {
  // One basic get with manual acknowledgement: the delivery stays unsettled until Ack or Nack.
  return ch_->get(queue_, false);
}

Status Channel::Listen(ListenFunc callback) {
  return ListenBatch(
      [cb = std::move(callback)](const Ctx& ctx, std::vector<Delivery>& batch) {
        for (const auto& d : batch) cb(ctx, d);
      },
      1);
}

Status Channel::ListenBatch(ListenBatchFunc callback, size_t max_batch) {
  // The thread stays joinable after its loop ends, so a Channel can listen once. To resume after a
  // lost connection a new Channel is needed, as PrimarySync's watch does.
  if (listener_.joinable()) return fail("transport Channel Listen: already listening");
  // Consuming starts on the caller's thread, so a refusal is returned and not lost in the
  // background.
  auto stream = ch_->consume(queue_, "", auto_ack_, false, false);
  if (!stream) return fail(stream.error());
  // Cleared before the thread exists; done later, it could overwrite the true that a quickly
  // ending thread sets.
  listen_ended_ = false;
  // A limit of 0 is raised to 1.
  max_batch = std::max<size_t>(1, max_batch);
  listener_ = std::jthread([this, s = *stream, cb = std::move(callback), max_batch](std::stop_token st) {
    std::vector<Delivery> batch;
    // Ends when pop yields nothing, on a stop request or at the end of the stream.
    while (auto d = s->pop(st)) {
      batch.clear();
      batch.push_back(std::move(*d));
      // Takes what is waiting; a small batch waits a little for more, since a batch costs one
      // transaction whatever its size.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (batch.size() < max_batch) {
        auto more = s->pop_for(std::chrono::milliseconds(0));
        // Waiting is for batches below a tenth of the limit. With max_batch 100, a batch of 4
        // polls in steps of up to 1 ms until about 5 ms have passed, while one of 10 or more goes
        // out as soon as nothing is queued. A limit below 10 makes the tenth 0, so there is no
        // waiting.
        if (!more && batch.size() < max_batch / 10) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          if (left.count() > 0) more = s->pop_for(std::min(left, std::chrono::milliseconds(1)));
          else break;
          if (!more) continue;
        }
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      // A throwing handler is logged and the loop goes on with the next batch. Nothing is settled
      // here: under manual acknowledgement that is the callback's task.
      try {
        // The trace context of the first delivery stands for the batch.
        nlohmann::json headers = batch.front().Headers.is_object() ? batch.front().Headers : nlohmann::json::object();
        rmq::middlewares::HeadersCarrier carrier(headers);
        Ctx ctx = propagator_->Extract(Ctx(), carrier);
        cb(ctx, batch);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "replication listener: handler failed: %s\n", e.what());
      } catch (...) {
        std::fputs("replication listener: handler failed\n", stderr);
      }
    }
    listen_ended_ = true;
  });
  return {};
}

Status Channel::QueueClear() { return QueueClearByName(queue_); }

// A purge removes messages waiting in the queue, not those delivered and still unacknowledged.
Status Channel::QueueClearByName(const std::string& name) {
  auto r = ch_->queue_purge(name);
  if (!r) return fail(r.error());
  return {};
}

QueueState Channel::QueueInspect() { return QueueInspectByName(queue_); }

// Any failure gives the default state, not just a missing queue. The broker closes a channel whose
// passive declaration fails, so after a missing queue this Channel is no longer usable.
QueueState Channel::QueueInspectByName(const std::string& name) {
  auto r = ch_->queue_inspect(name);
  if (!r) return {};
  return {true, r->Messages};
}

// The order matters: a binding needs both exchange and queue to exist. An empty queue name
// declares and binds nothing, which leaves a channel for sending whose first key is still used by
// Send.
Result<std::unique_ptr<Channel>> NewChannel(const std::shared_ptr<rmq::Connection>& conn, const std::string& exchange,
                                            const std::string& queue, const std::string& reply_to, int max_queue_len,
                                            bool durable, const std::vector<std::string>& keys, bool auto_ack,
                                            bool auto_delete,
                                            std::shared_ptr<tools::tracing::TextMapPropagator> propagator) {
  if (!conn) return fail("transport NewChannel: no broker connection");
  auto ch = conn->NewChannel();
  if (!ch) return fail(ch.error());
  // Later failures pass through here, so the broker channel is closed before the error is
  // returned.
  auto close_on_error = [&](const tools::platform::Error& e) -> Result<std::unique_ptr<Channel>> {
    (*ch)->close();
    return fail(e);
  };
  if (auto s = (*ch)->exchange_declare({.Name = exchange, .Kind = "topic", .Durable = durable}); !s)
    return close_on_error(s.error());
  if (!queue.empty()) {
    rmq::Table args = rmq::Table::object();
    // 0 leaves the queue unbounded. With a limit of 500, RabbitMQ by default drops the oldest
    // message when the 501st arrives.
    if (max_queue_len > 0) args["x-max-length"] = max_queue_len;
    auto q = (*ch)->queue_declare({.Name = queue, .Durable = durable, .AutoDelete = auto_delete, .Args = args});
    if (!q) return close_on_error(q.error());
    for (const auto& k : keys) {
      if (auto s = (*ch)->queue_bind(queue, k, exchange); !s) return close_on_error(s.error());
    }
  }
  return std::make_unique<Channel>(*ch, exchange, queue, reply_to, max_queue_len, durable, keys, auto_ack, auto_delete,
                                   std::move(propagator));
}

// Takes keys before max_queue_len and durable, while NewChannel takes them after; mind the order
// when passing arguments on. The reply-to is empty, as a listener expects no answers.
Result<std::unique_ptr<ChannelListenerInterface>> NewChannelListener(
    const std::shared_ptr<rmq::Connection>& conn, const std::string& exchange, const std::string& queue,
    const std::vector<std::string>& keys, int max_queue_len, bool durable, bool auto_ack, bool auto_delete,
    std::shared_ptr<tools::tracing::TextMapPropagator> propagator) {
  auto ch =
      NewChannel(conn, exchange, queue, "", max_queue_len, durable, keys, auto_ack, auto_delete, std::move(propagator));
  if (!ch) return fail(ch.error());
  return std::unique_ptr<ChannelListenerInterface>(std::move(*ch));
}

}  // namespace tools::synchronizer::transport
