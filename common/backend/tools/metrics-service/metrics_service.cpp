/*
 * Reads the processor and memory shares of one process, opened once and then kept. The constructor
 * tries to open it, and DoStats tries again on each call while none is held. The mutex covers that
 * retry and both readings, so concurrent calls take turns.
 */
#include "common/backend/tools/metrics-service/metrics_service.hpp"

namespace tools::metrics_service {

Service::Service(ErrorLog error_log, Opener opener) : log_(std::move(error_log)), opener_(std::move(opener)) {
  auto p = opener_();
  if (p) {
    self_.emplace(std::move(*p));
  } else if (log_) {
    log_("metrics_service Service NewService NewProcess failed: " + p.error().what());
  }
}

Stats Service::DoStats() {
  std::lock_guard lock(m_);
  Stats out;
  // A failure here goes back in the result instead of the log, and self_ stays empty for the next
  // call to retry.
  if (!self_) {
    auto p = opener_();
    if (!p) {
      out.error = p.error().wrap("metrics_service Service DoStats NewProcess failed");
      return out;
    }
    self_.emplace(std::move(*p));
  }
  if (auto cpu = self_->CpuPercent()) {
    out.cpu = *cpu;
  } else if (log_) {
    log_("metrics_service Service DoStats CPUPercent failed: " + cpu.error().what());
  }
  if (auto mem = self_->MemoryPercent()) {
    out.memory = *mem;
  } else if (log_) {
    log_("metrics_service Service DoStats MemoryPercent failed: " + mem.error().what());
  }
  return out;
}

std::unique_ptr<Service> NewService(Service::ErrorLog error_log) {
  return std::make_unique<Service>(std::move(error_log));
}

}  // namespace tools::metrics_service
