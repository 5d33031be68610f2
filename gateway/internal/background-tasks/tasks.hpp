#pragma once
// The gateway's two background loops: the health-check pass (one at start-up, then every period) and
// the statistics cycle. A loop never overlaps itself: a pass that outlasts the period is followed by the
// next one at once. Each loop runs on a thread of its own, stopped and joined by stop().

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"
#include "gateway/internal/services/service-registry/service_registry.hpp"

namespace gateway::internal::background_tasks {

// Runs fn every period (first run one period after start) until stopped; fn's context ends when the loop is
// stopped.
class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { stop(); }
  void start(std::chrono::milliseconds period, std::function<void(const tools::platform::Ctx&)> fn);
  void stop();

 private:
  std::jthread thread_;
};

class HealthCheckTask {
 public:
  HealthCheckTask(std::shared_ptr<services::service_registry::Interface> registry,
                  std::shared_ptr<repository::Interface> cache,
                  std::shared_ptr<services::service_registry::SelfId> self,
                  std::shared_ptr<tools::logging::Logger> log);
  // One pass over every registered service but the gateway itself; fails only when the registry cannot be read.
  tools::platform::Status DoOnce(const tools::platform::Ctx& ctx);
  void StartForever(std::chrono::milliseconds period = std::chrono::seconds(30));
  void Stop() { ticker_.stop(); }

 private:
  std::shared_ptr<services::service_registry::Interface> serviceRegistry_;
  std::shared_ptr<repository::Interface> discoveryCache_;
  std::shared_ptr<services::service_registry::SelfId> self_;
  std::shared_ptr<tools::logging::Logger> log_;
  Ticker ticker_;
};

class StatisticGetTask {
 public:
  explicit StatisticGetTask(std::function<void(const tools::platform::Ctx&)> do_hardware_stats);
  void StartForever(std::chrono::milliseconds period = std::chrono::seconds(5));
  void Stop() { ticker_.stop(); }

 private:
  std::function<void(const tools::platform::Ctx&)> statisticService_;
  Ticker ticker_;
};

}  // namespace gateway::internal::background_tasks
