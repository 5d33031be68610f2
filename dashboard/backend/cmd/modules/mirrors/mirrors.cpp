/*
 * Opens the Redis client from the settings, drops one synchronisation status on request, and
 * starts the consumers that keep the mirrors. The constructor fills all dependencies but Redis,
 * which stays null until start has opened and pinged a client. Only then are the consumers started
 * on the broker's router, and the module keeps them as long as it lives. A failure at any step is
 * returned and ends start early.
 */
#include "dashboard/backend/cmd/modules/mirrors/mirrors.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/backend/tools/synchronizer/consumer/status.hpp"

namespace dashboard::cmd::modules {

::tools::platform::Result<std::shared_ptr<::tools::redis::Client>> OpenRedis(const config::Config& cfg) {
  const auto& rc = cfg.redis;
  int port = 0;
  auto [end, ec] = std::from_chars(rc.port.data(), rc.port.data() + rc.port.size(), port);
  // from_chars stops without an error at the first character that is not a digit, so the end check
  // is what refuses "6379x". An empty text fails by ec, and 0 and 65536 by the range.
  if (ec != std::errc() || end != rc.port.data() + rc.port.size() || port <= 0 || port > 65535)
    return ::tools::platform::fail(fmt::format("cache ProvideRedisDb: redis.port {} is not a port", rc.port));
  return ::tools::redis::Client::create(
      {.host = rc.host, .port = port, .username = rc.username, .password = rc.password, .db = static_cast<int>(rc.db)});
}

::tools::platform::Status DropFilterSyncStatus(const config::Config& cfg, const ::tools::platform::Ctx& ctx) {
  auto redis = OpenRedis(cfg);
  if (!redis) return std::unexpected(redis.error());
  return ::tools::synchronizer::consumer::RedisCache(
             *redis, fmt::format("sync:epoch:{}:filter", internal::synchronizer::kServiceName))
      .DropSyncStatus(ctx);
}

// Core is kept by reference and read again in start, so it must outlive this module.
Mirrors::Mirrors(Core& core, internal::synchronizer::DeleteColumnsFunc widget_delete_columns,
                 internal::synchronizer::DeleteColumnsFunc settings_item_delete_columns)
    : core_(core),
      deps_{.db = core.db,
            .redis = nullptr,
            .rabbit = core.amqp,
            .propagator = core.rt.tracer,
            .system_log = core.system_log,
            .app_log = core.log,
            .fatal = [log = core.log](const std::string& line) { log->error(line); },
            .settings_items = core.repos.settings_items,
            .widget_delete_columns = std::move(widget_delete_columns),
            .settings_item_delete_columns = std::move(settings_item_delete_columns)} {}

Mirrors::~Mirrors() = default;

::tools::platform::Status Mirrors::start(::tools::service_kit::Run& run) {
  // The Redis client of the synchronisation status (redis.*), tried once before the first use.
  auto redis = OpenRedis(core_.cfg);
  if (!redis) return std::unexpected(redis.error());
  deps_.redis = std::move(*redis);
  // The ping is bounded to ten seconds, so a Redis that does not answer fails the start before any
  // consumer runs.
  if (auto st = deps_.redis->ping(run.ctx().with_timeout(std::chrono::seconds(10))); !st)
    return ::tools::platform::fail(fmt::format("Cannot Ping: {}", st.error().what()));
  auto consumers = internal::synchronizer::StartSynchronizerConsumer(deps_, *core_.amqp_router);
  if (!consumers) return std::unexpected(consumers.error());
  consumers_ = std::move(*consumers);
  return {};
}

}  // namespace dashboard::cmd::modules
