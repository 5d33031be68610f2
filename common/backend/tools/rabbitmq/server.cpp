#include "common/backend/tools/rabbitmq/server.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::rabbitmq {

using tools::platform::fail;
using tools::platform::fail_wrap;

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                          std::shared_ptr<tools::logging::Logger> log) {
  return std::shared_ptr<Server>(
      new Server(std::move(conn), router ? std::move(router) : NewRouter(), tools::di::NotNil(std::move(log))));
}

Server::Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
               std::shared_ptr<tools::logging::Logger> log)
    : conn_(std::move(conn)),
      router_(std::move(router)),
      log_(std::move(log)),
      pool_({.name = "amqp-worker",
             .threads = 0,
             .max_threads = std::numeric_limits<std::size_t>::max(),
             .queue_capacity = std::numeric_limits<std::size_t>::max()}) {}

Server::~Server() {
  {
    std::lock_guard lock(m_);
    for (auto& [g, chs] : group_channels_)
      for (auto& ch : chs) (void)ch->close();
  }
  pool_.stop(tools::platform::Executor::StopMode::drain);  // the streams end with their channels
}

int Server::running_workers() const {
  std::lock_guard lock(m_);
  return workers_;
}

Status Server::bind_group(const std::shared_ptr<RouterGroup>& g) {
  for (int i = 0; i < g->workers; ++i) {
    auto ch = conn_->NewChannel();
    if (!ch) {
      Error e = ch.error().wrap("RabbitMQServer DeclareAndBind failed to open ch");
      return fail_wrap(e, "RabbitMQServer bindGroup newChannel failed");
    }
    {
      std::lock_guard lock(m_);
      group_channels_[g.get()].push_back(*ch);
    }
    KV_CHECK_WRAP((*ch)->exchange_declare(g->exchange_params()), "RabbitMQServer bindGroup ExchangeDeclare failed");
    auto q = (*ch)->queue_declare(g->queue_params());
    if (!q) return fail_wrap(q.error(), "RabbitMQServer bindGroup QueueDeclare failed");
    KV_CHECK_WRAP(
        (*ch)->qos(static_cast<uint16_t>(g->qos().PrefetchCount), static_cast<uint32_t>(g->qos().PrefetchSize), false),
        "RabbitMQServer bindGroup Qos failed");
    for (auto& key : g->bindings())
      KV_CHECK_WRAP((*ch)->queue_bind(q->Name, key, g->exchange_params().Name),
                    "RabbitMQServer bindGroup QueueBind failed");
  }
  return {};
}

void Server::worker(Ctx ctx, std::shared_ptr<RouterGroup> g, std::shared_ptr<Channel> ch,
                    std::shared_ptr<DeliveryStream> stream) {
  const auto& log = log_;
  try {
    while (auto d = stream->pop()) {
      log->tracef("RabbitMQServerer worker received message with routingKey {}", d->RoutingKey);
      auto chain = g->engine().Route(d->RoutingKey);
      if (chain.empty()) {
        // Nothing of this group handles the key: settle it, or it would hold a prefetch slot for ever.
        log->warnf("RabbitMQServer worker no handler for routingKey {}, message rejected", d->RoutingKey);
        if (!g->consumer_params().AutoAck) (void)ch->reject(d->DeliveryTag, false);
        continue;
      }
      DeliveryContext dc(ctx, std::move(*d), ch, std::move(chain), log_);
      try {
        dc.Next();
      } catch (const std::exception& ex) {
        log->errorf("RabbitMQServer worker handler failed: {}", ex.what());
      } catch (...) {
        log->error("RabbitMQServer worker handler failed");
      }
    }
  } catch (...) {}
  std::lock_guard lock(m_);
  --workers_;
  workers_cv_.notify_all();
}

Status Server::ListenAndServe(const Ctx& ctx) {
  const auto& log = log_;
  while (true) {
    // Subscribed before declaring, so a link lost while declaring is not missed.
    auto rx = std::make_shared<NoticeReceiver>();
    conn_->NotifyClose(rx);
    conn_->NotifyReconnect(rx);

    log->info("RabbitMQServer ListenAndServe started listening");
    for (auto& g : router_->groups()) {
      auto s = bind_group(g);
      if (!s) return fail_wrap(s.error(), "RabbitMQServer ListenAndServe declareAndBind failed");
    }
    std::vector<std::pair<std::shared_ptr<RouterGroup>, std::shared_ptr<Channel>>> to_consume;
    {
      std::lock_guard lock(m_);
      for (auto& g : router_->groups())
        for (auto& ch : group_channels_[g.get()]) to_consume.emplace_back(g, ch);
    }
    for (auto& [g, ch] : to_consume) {
      const auto& cp = g->consumer_params();
      auto stream = ch->consume(g->queue_params().Name, cp.ConsumerName, cp.AutoAck, false, false, cp.ConsumerArgs);
      if (!stream) return fail_wrap(stream.error(), "RabbitMQServer ListenAndServe Consume failed");
      bool late = false;
      {
        std::lock_guard lock(m_);
        ++workers_;
        late = shutting_down_;
      }
      // A shut-down that began before this consumer existed has cancelled the others only: its worker would
      // wait for deliveries (and the shut-down for it) until the bound.
      if (late) (void)ch->cancel(cp.ConsumerName);
      auto started = pool_.submit([this, ctx, g, ch, s = *stream] { worker(ctx, g, ch, s); });
      if (!started) {
        std::lock_guard lock(m_);
        --workers_;
        return fail_wrap(started.error(), "RabbitMQServer ListenAndServe start worker failed");
      }
    }

    auto n = rx->wait(ctx.stop_token());
    if (!n) {
      if (auto e = ctx.err()) return fail(*e);
      continue;
    }
    if (n->kind == NoticeKind::Close) {
      if (n->err) return fail_wrap(*n->err, "RabbitMQServer ListenAndServe NotifyClose");
      return {};
    }
    if (n->err) return fail_wrap(*n->err, "RabbitMQServer ListenAndServe NotifyReconnect");
    // removeActiveChannelsAfterReconnect: the old channels died with the old link; their workers end.
    std::lock_guard lock(m_);
    group_channels_.clear();
  }
}

Status Server::Shutdown(const Ctx& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> chs;
  {
    std::lock_guard lock(m_);
    shutting_down_ = true;
    for (auto& g : router_->groups())
      for (auto& ch : group_channels_[g.get()]) chs.emplace_back(g->consumer_params().ConsumerName, ch);
  }
  for (auto& [tag, ch] : chs) (void)ch->cancel(tag);
  Status result;
  {
    std::unique_lock lock(m_);
    bool done = true;
    while (workers_ > 0) {
      if (ctx.done()) {
        done = false;
        break;
      }
      workers_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!done) result = fail("shutdown interrupted");
  }
  conn_->Close();
  return result;
}

}  // namespace tools::rabbitmq
