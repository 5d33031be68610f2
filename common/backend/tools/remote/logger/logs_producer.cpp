#include "common/backend/tools/remote/logger/logs_producer.hpp"

#include <cstdio>
#include <thread>

#include "common/backend/tools/logging/writers.hpp"

namespace tools::remote::logger {

using tools::platform::fail;
using tools::platform::fail_wrap;
namespace rmq = tools::rabbitmq;

rmq::ExchangeParams LogsExchangeParams() {
  return rmq::ExchangeParams{.Name = kLogsExchange,
                             .Kind = "topic",
                             .Durable = true,
                             .AutoDelete = false,
                             .Internal = false,
                             .NoWait = false,
                             .Args = {}};
}
rmq::QueueParams LogsQueueParams() {
  return rmq::QueueParams{.Name = kLogsQueue,
                          .Durable = true,
                          .AutoDelete = false,
                          .Exclusive = false,
                          .NoWait = false,
                          .Args = {{"x-max-length", kLogsQueueMaxLength}}};
}
std::string SystemRoutingKey(const std::string& w) { return std::string(kLogsExchange) + "." + w + ".system"; }
std::string UsersRoutingKey(const std::string& w) { return std::string(kLogsExchange) + "." + w + ".users"; }

tools::platform::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rmq::Connection> conn,
                                                                         std::vector<rmq::PublisherOption> extra) {
  std::vector<rmq::PublisherOption> opts{rmq::WithQueueDeclaration(LogsQueueParams(), kLogsBindingKey),
                                         rmq::WithRetryPublish()};
  for (auto& o : extra) opts.push_back(o);
  auto log = conn->log();  // the publisher logs where its connection does
  auto p = rmq::Publisher::NewPublisher(std::move(conn), LogsExchangeParams(), std::move(log), std::move(opts));
  if (!p) return std::unexpected(p.error());
  return std::make_shared<LogsPublisher>(*p);
}

namespace {
constexpr uint8_t kPersistent = 2;
constexpr auto kGrace = std::chrono::seconds(5);
}  // namespace

PublishQueue::PublishQueue(std::shared_ptr<LogsPublisher> p, std::string name, std::size_t capacity,
                           tools::platform::Executor::Overflow overflow, std::string error_text)
    : pub_(std::move(p)),
      error_text_(std::move(error_text)),
      ex_({.name = std::move(name), .threads = 1, .queue_capacity = capacity, .overflow = overflow}) {}

PublishQueue::~PublishQueue() {
  if (!flush(kGrace)) give_up_.request_stop();  // the broker stays away: publishing in retry ends
  ex_.stop(tools::platform::Executor::StopMode::drain);
}

tools::platform::Status PublishQueue::push(std::string key, rmq::Publishing msg) {
  msg.DeliveryMode = kPersistent;
  return ex_.submit([this, key = std::move(key), msg = std::move(msg)] {
    auto ctx = tools::logging::hooks::with_no_publish(tools::platform::Ctx().with_stop_token(give_up_.get_token()));
    auto s = pub_->Publish(ctx, key, false, false, msg);
    if (!s) {
      failed_++;
      std::string line = error_text_ + ": " + s.error().what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });
}

bool PublishQueue::flush(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = ex_.stats();
    if (s.queued == 0 && s.running == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

RabbitmqHook::RabbitmqHook(std::shared_ptr<LogsPublisher> p, std::string service_word, std::string error_text,
                           std::size_t queue_capacity)
    : key_(SystemRoutingKey(service_word)),
      formatter_(std::make_shared<tools::logging::TextFormatter>()),
      queue_(std::move(p), "log-system", queue_capacity, tools::platform::Executor::Overflow::drop_oldest,
             std::move(error_text)) {}

std::vector<tools::logging::Level> RabbitmqHook::levels() const { return tools::logging::all_levels(); }

tools::platform::Status RabbitmqHook::fire(tools::logging::Entry& e) {
  if (e.ctx && tools::logging::hooks::has_no_publish(*e.ctx)) return {};
  auto line = formatter_->format(e);
  if (!line) return {};  // nothing is published
  rmq::Publishing msg;
  msg.Body = std::move(*line);
  return queue_.push(key_, std::move(msg));
}

RabbitmqUserHook::RabbitmqUserHook(std::shared_ptr<LogsPublisher> p, std::string service_word,
                                   std::size_t queue_capacity)
    : key_(UsersRoutingKey(service_word)),
      queue_(std::move(p), "log-audit", queue_capacity, tools::platform::Executor::Overflow::block,
             "logs RabbitmqUserHook Fire Publish failed") {}

tools::platform::Status RabbitmqUserHook::fire(tools::logging::Entry& e) {
  auto f = e.logger ? e.logger->formatter() : nullptr;
  if (!f) return fail("RabbitmqUserHook: the entry has no formatter");
  auto body = f->format_entry(e);
  if (!body) return std::unexpected(body.error());
  rmq::Publishing msg;
  msg.ContentType = "application/json";
  msg.Body = std::move(*body);
  return queue_.push(key_, std::move(msg));
}

}  // namespace tools::remote::logger
