#pragma once
// A consumer handler that writes one line per delivery after the rest of the chain ran:
// by default "{<exchange> <routing key> <true|false>}" (whether the chain acknowledged it) on standard output.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rabbitmq/delivery_context.hpp"

namespace tools::rabbitmq::middlewares::logger {

struct LogParams {
  std::string ExchangeName;
  std::string RoutingKey;
  bool Acked = false;
};
using Formatter = std::function<std::string(const LogParams&)>;

// Both operations write the text and a line feed to standard output.
std::shared_ptr<tools::logging::LineLogger> DefaultLogger();
std::string DefaultFormatter(const LogParams& p);

ControllerFunc Middleware(std::shared_ptr<tools::logging::LineLogger> logger = nullptr, Formatter formatter = nullptr);

}  // namespace tools::rabbitmq::middlewares::logger
