#include "common/backend/tools/remote/logger/logs_producer.hpp"

#include "common/backend/tools/logging/writers.hpp"

namespace tools::remote::logger {

using tools::platform::fail;
using tools::platform::fail_wrap;
namespace rmq = tools::rabbitmq;

rmq::ExchangeParams LogsExchangeParams() {
  return rmq::ExchangeParams{.Name = kLogsExchange, .Kind = "topic", .Durable = false, .AutoDelete = false,
                             .Internal = false, .NoWait = false, .Args = {}};
}
rmq::QueueParams LogsQueueParams() {
  return rmq::QueueParams{.Name = kLogsQueue, .Durable = false, .AutoDelete = false, .Exclusive = false,
                          .NoWait = false, .Args = {{"x-max-length", kLogsQueueMaxLength}}};
}
std::string SystemRoutingKey(const std::string& w) { return std::string(kLogsExchange) + "." + w + ".system"; }
std::string UsersRoutingKey(const std::string& w) { return std::string(kLogsExchange) + "." + w + ".users"; }

tools::platform::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rmq::Connection> conn,
                                                                         std::vector<rmq::PublisherOption> extra) {
  std::vector<rmq::PublisherOption> opts{rmq::WithQueueDeclaration(LogsQueueParams(), kLogsBindingKey),
                                         rmq::WithRetryPublish()};
  for (auto& o : extra) opts.push_back(o);
  auto p = rmq::Publisher::NewPublisher(std::move(conn), LogsExchangeParams(), std::move(opts));
  if (!p) return std::unexpected(p.error());
  return std::make_shared<LogsPublisher>(*p);
}

RabbitmqHook::RabbitmqHook(std::shared_ptr<LogsPublisher> p, std::string service_word, std::string error_text)
    : pub_(std::move(p)),
      key_(SystemRoutingKey(service_word)),
      error_text_(std::move(error_text)),
      formatter_(std::make_shared<tools::logging::TextFormatter>()) {}

std::vector<tools::logging::Level> RabbitmqHook::levels() const { return tools::logging::all_levels(); }

tools::platform::Status RabbitmqHook::fire(tools::logging::Entry& e) {
  if (e.ctx && tools::logging::hooks::has_no_publish(*e.ctx)) return {};
  auto line = formatter_->format(e);
  if (!line) return {};  // nothing is published
  rmq::Publishing msg;
  msg.Body = std::move(*line);
  auto ctx = tools::logging::hooks::with_no_publish(tools::platform::Ctx());
  auto s = pub_->Publish(ctx, key_, false, false, msg);
  if (!s) return fail_wrap(s.error(), error_text_);
  return {};
}

RabbitmqUserHook::RabbitmqUserHook(std::shared_ptr<LogsPublisher> p, std::string service_word)
    : pub_(std::move(p)), key_(UsersRoutingKey(service_word)) {}

tools::platform::Status RabbitmqUserHook::fire(tools::logging::Entry& e) {
  auto f = e.logger ? e.logger->formatter() : nullptr;
  if (!f) return fail("RabbitmqUserHook: the entry has no formatter");
  auto body = f->format_entry(e);
  if (!body) return std::unexpected(body.error());
  rmq::Publishing msg;
  msg.ContentType = "application/json";
  msg.Body = std::move(*body);
  return pub_->Publish(tools::platform::Ctx(), key_, false, false, msg);
}

}  // namespace tools::remote::logger
