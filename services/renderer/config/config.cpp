/*
 * Refuses a run whose settings lack a usable back URL or a broker host or user, and returns an
 * empty status otherwise.
 */
#include "services/renderer/config/config.hpp"

#include <fmt/format.h>

namespace services::renderer::config {

tools::platform::Status CheckRun(const Config& cfg) {
  KV_CHECK(tools::config::check_back_url("module.back_url", cfg.module.back_url));
  // Host comes before user and the first empty one is reported, so with both empty only
  // rabbit_mq.host is named.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"rabbit_mq.host", cfg.rabbit_mq.host},
                                   {"rabbit_mq.user", cfg.rabbit_mq.user}}) {
    if (value.empty()) {
      return tools::platform::fail(
          fmt::format("config {} is empty: the renderer sends its log records to the broker; set rabbit_mq "
                      "(KESTROVANE_RENDERER_RABBIT_MQ_HOST, _PORT, _USER, _PASSWORD)",
                      key));
    }
  }
  return {};
}

}  // namespace services::renderer::config
