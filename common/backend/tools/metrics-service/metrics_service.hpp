#pragma once
// A service's own process statistics, polled by the gateway through GET /api/v1/metrics: processor
// share since the previous call (0 on the first) and resident memory share, both in percent.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"

namespace tools::metrics_service {

struct Stats {
  std::optional<::tools::platform::Error> error;
  double cpu = 0;
  double memory = 0;
};

class Service {
 public:
  using ErrorLog = std::function<void(const std::string&)>;
  using Opener = std::function<::tools::platform::Result<::tools::proc_stats::Process>()>;

  // error_log receives the measurement failures; opener finds the own process (tests replace it).
  explicit Service(ErrorLog error_log, Opener opener = &::tools::proc_stats::Process::Self);

  // A failed measurement is logged and reads 0; only a missing own process is an error.
  Stats DoStats();

 private:
  ErrorLog log_;
  Opener opener_;
  std::mutex m_;
  std::optional<::tools::proc_stats::Process> self_;
};

std::unique_ptr<Service> NewService(Service::ErrorLog error_log);

}  // namespace tools::metrics_service
