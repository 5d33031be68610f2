#pragma once
// The installation's statistics as Prometheus gauges: CPU and memory of every registered service and of
// the gateway, their totals, open tunnels, and count and average time of the timed requests. A cycle
// (DoHardwareStats) polls the services one after another; the timing step feeds the request figures.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"

namespace prometheus {
class Registry;
class Gauge;
}  // namespace prometheus

namespace gateway::internal::services::statistics_service {

// CPU and resident memory of the own process.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Percent of one processor since the previous call (0 on the first).
  virtual tools::platform::Result<double> CpuPercent() = 0;
  // Resident memory in percent of the host's physical memory.
  virtual tools::platform::Result<double> MemoryPercent() = 0;
};
// Readings of /proc for this process.
std::shared_ptr<ProcessInfo> SelfProcess();

std::shared_ptr<prometheus::Registry> NewRegistry();

class Service {
 public:
  Service(std::shared_ptr<prometheus::Registry> registry, std::shared_ptr<repository::Interface> cache,
          std::shared_ptr<remote::remote_manager::Interface> manager, std::function<std::int64_t()> ws_connections,
          std::shared_ptr<ProcessInfo> self, std::shared_ptr<tools::logging::Logger> log);

  void AppendNetworkTime(std::chrono::nanoseconds d);
  void IncSuccessRequests();
  void IncFailedRequests();
  void DoHardwareStats(const tools::platform::Ctx& ctx);

  // The Prometheus text of the registry and the exposition's own scrape metrics.
  std::string Expose();

 private:
  void addHardwareMetric(const std::string& name);

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Registry> scrapes_;
  std::shared_ptr<repository::Interface> discoveryCache_;
  std::shared_ptr<remote::remote_manager::Interface> managerClient_;
  std::function<std::int64_t()> wsConnections_;
  std::shared_ptr<ProcessInfo> selfProcessInfo_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::shared_mutex mutex_;
  std::map<std::string, std::map<std::string, prometheus::Gauge*>> metrics_;
  prometheus::Gauge* networkAvgTime_ = nullptr;
  prometheus::Gauge* networkSuccessRequest_ = nullptr;
  prometheus::Gauge* networkFailedRequest_ = nullptr;
  prometheus::Gauge* networkTotalRequest_ = nullptr;
  prometheus::Gauge* scrapesInFlight_ = nullptr;
  std::mutex scrapeMutex_;
  std::atomic<std::uint64_t> networkTime_{0};
  std::atomic<std::uint64_t> networkCount_{0};
};

}  // namespace gateway::internal::services::statistics_service
