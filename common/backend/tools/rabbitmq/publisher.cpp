/*
 * Publishes to one exchange through a channel that a background thread replaces after a
 * reconnection. NewPublisher applies the options, declares on a first channel, registers for
 * connection notices and then starts the thread running watch, which calls prepare_channel again
 * on a reconnect notice. Publish fetches the current channel for each attempt, so a retrying call
 * moves to the new one by itself. The mutex ch_m_ guards the swap, and atomics carry the error
 * count and the closed flag between threads. Once watch ends, the closed flag stops further
 * retries.
 */
#include "common/backend/tools/rabbitmq/publisher.hpp"

#include <pthread.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::rabbitmq {

using tools::platform::fail;
using tools::platform::fail_wrap;

PublisherOption WithQueueDeclaration(QueueParams queue, std::string binding_key) {
  return [queue = std::move(queue), key = std::move(binding_key)](Publisher& p) {
    p.declare_queue_ = true;
    p.queue_ = queue;
    p.binding_key_ = key;
  };
}
PublisherOption WithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Publisher& p) { p.logger_cfg_ = cfg; };
}
PublisherOption WithRetryPublish() {
  return [](Publisher& p) { p.retry_publish_ = true; };
}
PublisherOption WithPublishTrace(std::shared_ptr<tools::tracing::TextMapPropagator> propagator) {
  tools::di::NotNil(propagator);
  return [propagator = std::move(propagator)](Publisher& p) { p.propagator_ = propagator; };
}
PublisherOption WithPublishConfirms() {
  return [](Publisher& p) { p.confirms_ = true; };
}

Publisher::Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                     std::shared_ptr<tools::logging::Logger> log)
    : conn_(std::move(conn)), log_(std::move(log)), exchange_(std::move(exchange)) {}

Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                           std::shared_ptr<tools::logging::Logger> log,
                                                           std::vector<PublisherOption> options) {
  std::shared_ptr<Publisher> p(new Publisher(std::move(conn), std::move(exchange), tools::di::NotNil(std::move(log))));
  p->max_timeout_seconds = 15;
  // Options have to run before prepare_channel, which reads the queue and confirm settings they
  // store. Empty options are skipped.
  for (auto& o : options)
    if (o) o(*p);
  auto s = p->prepare_channel();
  if (!s) return fail_wrap(s.error(), "RabbitMQPublisher NewPublisher prepareChannelAndTransport failed");
  // Subscribe before the watcher starts, so a close that comes before the thread runs is not missed.
  auto first = std::make_shared<NoticeReceiver>();
  p->conn_->NotifyClose(first);
  p->conn_->NotifyReconnect(first);
  // The thread holds a plain pointer, since a shared one would keep the publisher alive for as
  // long as the thread runs. The pointer stays valid because the destructor joins the thread.
  // Stopping goes through stop_, not through the jthread's own token.
  p->watcher_ = std::jthread([raw = p.get(), first](std::stop_token) {
    pthread_setname_np(pthread_self(), "amqp-pub");
    try {
      raw->watch(raw->stop_.get_token(), first);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "RabbitMQPublisher watcher failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "RabbitMQPublisher watcher failed\n");
    }
  });
  return p;
}

Publisher::~Publisher() {
  stop_.request_stop();
  // Join before reading the channel: until it ends, the watcher may still swap in a new one, which
  // would then be left unclosed.
  if (watcher_.joinable()) watcher_.join();
  if (auto ch = channel()) (void)ch->close();
}

std::shared_ptr<Channel> Publisher::channel() const {
  std::lock_guard lock(ch_m_);
  return ch_;
}

Status Publisher::prepare_channel() {
  auto ch = conn_->NewChannel();
  if (!ch) return fail_wrap(ch.error(), "RabbitMQPublisher watchReconnect newChannel failed");
  auto declare = [&]() -> Status {
    KV_CHECK_WRAP((*ch)->exchange_declare(exchange_), "RabbitMQPublisher declareAndBind ExchangeDeclare failed");
    if (declare_queue_) {
      auto q = (*ch)->queue_declare(queue_);
      if (!q) return fail_wrap(q.error(), "RabbitMQPublisher declareAndBind QueueDeclare failed");
      // Binds by the name the broker reports, because a queue declared without a name gets one
      // from the broker.
      KV_CHECK_WRAP((*ch)->queue_bind(q->Name, binding_key_, exchange_.Name),
                    "RabbitMQPublisher declareAndBind QueueBind failed");
    }
    // Confirm mode belongs to a channel, so it has to be switched on again for each new one.
    if (confirms_) KV_CHECK_WRAP((*ch)->confirm_select(), "RabbitMQPublisher declareAndBind Confirm failed");
    return {};
  };
  auto s = declare();
  if (!s) return fail_wrap(s.error(), "RabbitMQPublisher watchReconnect declareAndBind failed");
  // Only a declared channel becomes current: a publish to an exchange not yet declared again (after a
  // broker restart) would make the broker close the channel for good.
  std::shared_ptr<Channel> old;
  {
    std::lock_guard lock(ch_m_);
    old = std::exchange(ch_, *ch);
  }
  // Closed after the lock is released, so publishing threads asking for the channel don't wait for
  // the close.
  if (old && old != *ch && !old->is_closed()) (void)old->close();
  return {};
}

Status Publisher::Publish(const Ctx& ctx, const std::string& key, bool mandatory, bool immediate,
                          const Publishing& msg) {
  // Trace headers go into a copy, leaving the caller's message untouched. They are written once,
  // before the loop, so retries carry the same trace.
  Publishing copy = msg;
  if (propagator_) {
    if (!copy.Headers.is_object()) copy.Headers = nlohmann::json::object();
    middlewares::HeadersCarrier carrier(copy.Headers);
    propagator_->Inject(ctx, carrier);
  }
  tools::backoff::SigmoidBackoff b(max_timeout_seconds, 0.5, 15);
  while (true) {
    auto ch = channel();
    Status s = ch ? ch->publish(exchange_.Name, key, mandatory, immediate, copy)
                  : fail("Exception (504) Reason: \"channel/connection is not open\"");
    if (s) {
      // One success resets the count: after 11 failures in a row Broken() is true, and the next
      // message that gets through makes it false again.
      consecutive_errors_.store(0);
      if (logger_cfg_.Logger) {
        LogParams lp{exchange_.Name, key};
        std::string line =
            logger_cfg_.Formatter ? logger_cfg_.Formatter(lp) : fmt::format("{{{} {}}}", lp.ExchangeName, lp.Key);
        logger_cfg_.Logger->InfoStr(ctx, line);
      }
      return {};
    }
    log_->with_ctx(ctx).warnf("RabbitMQPublisher Publish failed: {}", s.error().what());
    consecutive_errors_.fetch_add(1);
    // When the watcher has ended, nothing will replace the channel, so even a retrying publisher
    // returns the error instead of looping.
    if (!retry_publish_ || conn_closed_.load()) return s;
    auto w = b.BackoffRetry(ctx);
    if (!w) return fail_wrap(w.error(), "RabbitMQPublisher Publish BackoffRetry failed");
  }
}

void Publisher::watch(std::stop_token st, std::shared_ptr<NoticeReceiver> first) {
  // The publisher's own reference, never a copy: a copy held by this thread could be the logger's last
  // owner, and its hooks may own this publisher, whose destructor would then join this very thread.
  const auto& log = log_;
  // One receiver is registered for both kinds of notice, so a single wait wakes up for a close as
  // well as for a reconnection.
  auto subscribe = [&] {
    auto rx = std::make_shared<NoticeReceiver>();
    conn_->NotifyClose(rx);
    conn_->NotifyReconnect(rx);
    return rx;
  };
  auto rx = std::move(first);
  while (!st.stop_requested()) {
    auto n = rx->wait(st);
    if (!n) break;  // stopping
    if (n->kind == NoticeKind::Close) {
      if (n->err) log->errorf("RabbitMQPublisher watchReconnect NotifyClose: {}", n->err->what());
      break;
    }
    if (n->err) {
      log->errorf("RabbitMQPublisher watchReconnect NotifyReconnect: {}", n->err->what());
      break;
    }
    // Subscribe before preparing, so a link lost again meanwhile is not missed.
    rx = subscribe();
    auto s = prepare_channel();
    if (!s) {
      // The new receiver is already registered, so going back to wait can't miss the next
      // reconnection. With the link still alive the failure is taken as final and the loop ends.
      if (!conn_->IsAlive()) continue;  // lost again already: the next reconnect notice prepares anew
      log->errorf("RabbitMQPublisher watchReconnect prepareChannelAndTransport failed: {}", s.error().what());
      break;
    }
    log->info("RabbitMQPublisher watchReconnect reconnected successfully");
  }
  conn_->StopNotify(rx);  // a publisher that goes before any notice leaves no receiver behind
  // Set however the loop ends, whether by a stop request, a close notice or a failed declaration.
  conn_closed_.store(true);
}

}  // namespace tools::rabbitmq
