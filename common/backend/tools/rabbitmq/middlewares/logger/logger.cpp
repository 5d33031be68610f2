/*
 * Builds a handler that first runs the rest of the chain and then writes one line with the
 * exchange, the routing key and whether the delivery was acknowledged. Acked is read after Next
 * returns, so a chain that throws writes no line.
 */
#include "common/backend/tools/rabbitmq/middlewares/logger/logger.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace tools::rabbitmq::middlewares::logger {

namespace {
class StdoutLine : public tools::logging::LineLogger {
 public:
  void InfoStr(const Ctx&, const std::string& text) override { write(text); }
  void ErrorStr(const Ctx&, const std::string& text) override { write(text); }

 private:
  static void write(const std::string& text) {
    std::string line = text + "\n";
    // Text and line feed go out in one call, so lines from several workers don't mix.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};
}  // namespace

std::shared_ptr<tools::logging::LineLogger> DefaultLogger() { return std::make_shared<StdoutLine>(); }

std::string DefaultFormatter(const LogParams& p) {
  // Doubled braces are fmt's escape for a literal one.
  return fmt::format("{{{} {} {}}}", p.ExchangeName, p.RoutingKey, p.Acked ? "true" : "false");
}

ControllerFunc Middleware(std::shared_ptr<tools::logging::LineLogger> logger, Formatter formatter) {
  if (!logger) logger = DefaultLogger();
  if (!formatter) formatter = DefaultFormatter;
  return [logger, formatter](DeliveryContext& dc) {
    dc.Next();
    LogParams p{dc.delivery.Exchange, dc.delivery.RoutingKey, dc.Acked()};
    logger->InfoStr(dc.Context, formatter(p));
  };
}

}  // namespace tools::rabbitmq::middlewares::logger
