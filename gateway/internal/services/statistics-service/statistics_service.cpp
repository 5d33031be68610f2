/*
 * Keeps the gauges in one registry and renders them as text together with scrape metrics held in a
 * second one. A DoHardwareStats pass reads the service table, asks each named service other than
 * the gateway for its figures and sets the gauges and totals. The request methods feed their
 * figures between passes, but the average time is published only at the end of a pass. metrics_
 * maps a service name to pointers to gauges owned by registry_, and mutex_ guards it once the
 * constructor is done. The "gateway" and "total" entries are made in the constructor because a
 * pass uses them without checking.
 */
#include "gateway/internal/services/statistics-service/statistics_service.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"

namespace gateway::internal::services::statistics_service {

using tools::di::NotNil;
using tools::platform::fail;
using tools::platform::Result;

namespace {

// The gateway's own readings, from the toolkit's /proc reader.
class ProcSelf final : public ProcessInfo {
 public:
  explicit ProcSelf(tools::proc_stats::Process p) : p_(std::move(p)) {}
  Result<double> CpuPercent() override { return p_.CpuPercent(); }
  Result<double> MemoryPercent() override {
    auto m = p_.MemoryPercent();
    if (!m) return std::unexpected(m.error());
    return static_cast<double>(*m);
  }

 private:
  tools::proc_stats::Process p_;
};

}  // namespace

// A null result is accepted by the Service constructor, which then reports the gateway's own CPU
// and memory as 0.
std::shared_ptr<ProcessInfo> SelfProcess() {
  auto p = tools::proc_stats::Process::Self();
  if (!p) return nullptr;  // no readings: the statistics pass logs it
  return std::make_shared<ProcSelf>(std::move(*p));
}

std::shared_ptr<prometheus::Registry> NewRegistry() { return std::make_shared<prometheus::Registry>(); }

// self and ws may be empty, unlike the other arguments, which go through NotNil. The gauge
// pointers set here are later used without null checks, so a new gauge has to be registered here
// too.
Service::Service(std::shared_ptr<prometheus::Registry> registry, std::shared_ptr<repository::Interface> cache,
                 std::shared_ptr<remote::remote_manager::Interface> manager, std::function<std::int64_t()> ws,
                 std::shared_ptr<ProcessInfo> self, std::shared_ptr<tools::logging::Logger> log)
    : registry_(NotNil(std::move(registry))),
      scrapes_(std::make_shared<prometheus::Registry>()),
      discoveryCache_(NotNil(std::move(cache))),
      managerClient_(NotNil(std::move(manager))),
      wsConnections_(std::move(ws)),
      selfProcessInfo_(std::move(self)),
      log_(NotNil(std::move(log))) {
  if (!selfProcessInfo_) log_->error("statistics_service NewService NewProcess failed");
  addHardwareMetric("gateway");
  auto& ws_family = prometheus::BuildGauge()
                        .Name("ws_num_of_connections")
                        .Help("number of websocket connections")
                        .Register(*registry_);
  metrics_["gateway"]["ws_connections"] = &ws_family.Add({{"service", "gateway"}});
  addHardwareMetric("total");
  log_->info("Register network metrics");
  networkAvgTime_ = &prometheus::BuildGauge()
                         .Name("request_time_average")
                         .Help("request average time ms.")
                         .Register(*registry_)
                         .Add({});
  // The total is a series of the same family, so summing request_count over all statuses counts
  // each request twice.
  auto& counts = prometheus::BuildGauge().Name("request_count").Help("count request").Register(*registry_);
  networkSuccessRequest_ = &counts.Add({{"status", "success"}});
  networkFailedRequest_ = &counts.Add({{"status", "failed"}});
  networkTotalRequest_ = &counts.Add({{"status", "total"}});
  scrapesInFlight_ = &prometheus::BuildGauge()
                          .Name("promhttp_metric_handler_requests_in_flight")
                          .Help("Current number of scrapes being served.")
                          .Register(*scrapes_)
                          .Add({});
}

// Can be called again for a known name, as each pass does: the gauges are made once and later
// calls return early. It takes mutex_ itself, and that mutex is not recursive, so a caller must
// not already hold it.
void Service::addHardwareMetric(const std::string& name) {
  if (name.empty()) {
    log_->error("statistics_service Service addHardwareMetric failed: empty service name");
    return;
  }
  std::unique_lock lk(mutex_);
  if (metrics_.contains(name) && metrics_[name].contains("cpu")) return;
  log_->infof("Register metrics for service {}", name);
  // Registering a family name again gives back the existing family, so every service becomes one
  // more labelled gauge under cpu_usage and memory_usage.
  auto& cpu = prometheus::BuildGauge().Name("cpu_usage").Help("cpu usage").Register(*registry_);
  auto& mem = prometheus::BuildGauge().Name("memory_usage").Help("memory usage").Register(*registry_);
  metrics_[name]["cpu"] = &cpu.Add({{"service", name}});
  metrics_[name]["memory"] = &mem.Add({{"service", name}});
}

// Adds whole milliseconds, cut down: 1.9 ms adds 1, and 0.4 ms adds 0 but still counts as a
// request. The shared lock lets callers run side by side yet keeps them out while a pass holds the
// lock exclusively, so the pass never reads a time without its count.
void Service::AppendNetworkTime(std::chrono::nanoseconds d) {
  std::shared_lock lk(mutex_);
  networkTime_.fetch_add(static_cast<std::uint64_t>(d.count() / 1000000));
  networkCount_.fetch_add(1);
}

void Service::IncSuccessRequests() {
  networkSuccessRequest_->Increment();
  networkTotalRequest_->Increment();
}

void Service::IncFailedRequests() {
  networkFailedRequest_->Increment();
  networkTotalRequest_->Increment();
}

// Runs one pass. If the table can't be read it returns early, and all gauges keep their previous
// values.
void Service::DoHardwareStats(const tools::platform::Ctx& run) {
  const user_context::UserContext ctx(run);
  auto all = discoveryCache_->GetAll(ctx);
  if (!all) {
    log_->errorf("statistics_service Service DoHardwareStats GetAll failed: {}", all.error().what());
    return;
  }
  double cpu_sum = 0, mem_sum = 0;
  for (const auto& s : *all) {
    // The gateway reads its own process instead of calling itself over the network. CpuPercent
    // measures since the previous call, so the first pass shows 0.
    if (s.Name == "gateway") {
      double cpu = 0, mem = 0;
      if (!selfProcessInfo_) {
        log_->error("statistics_service Service DoHardwareStats getSelfHardwareStats failed: no process handle");
      } else {
        auto c = selfProcessInfo_->CpuPercent();
        if (!c) log_->errorf("statistics_service Sevice getSelfHardwareStats Percent failed: {}", c.error().what());
        auto m = selfProcessInfo_->MemoryPercent();
        if (!m) {
          log_->errorf("statistics_service Service DoHardwareStats getSelfHardwareStats failed: {}", m.error().what());
        } else {
          cpu = c ? *c : 0;
          mem = *m;
        }
      }
      std::unique_lock lk(mutex_);
      metrics_["gateway"]["cpu"]->Set(cpu);
      metrics_["gateway"]["memory"]->Set(mem);
      // The callback runs while mutex_ is held, so it must not call back into a method of this
      // class that takes the lock.
      metrics_["gateway"]["ws_connections"]->Set(static_cast<double>(wsConnections_ ? wsConnections_() : 0));
      cpu_sum += cpu;
      mem_sum += mem;
      continue;
    }
    if (s.Name.empty()) continue;
    addHardwareMetric(s.Name);
    // The remote call is made without the lock, so a slow service doesn't hold up request timing.
    // With no answer, the service adds nothing to the totals and its gauges stay as they were.
    auto st = managerClient_->GetStats(run, s.BackURL);
    if (!st) continue;
    std::unique_lock lk(mutex_);
    metrics_[s.Name]["cpu"]->Set(st->cpu);
    metrics_[s.Name]["memory"]->Set(st->memory);
    cpu_sum += st->cpu;
    mem_sum += st->memory;
  }
  std::unique_lock lk(mutex_);
  metrics_["total"]["cpu"]->Set(cpu_sum);
  metrics_["total"]["memory"]->Set(mem_sum);
  // Time and count are never reset, so this is the average since start, not since the last pass.
  // Requests of 10 ms and 21.9 ms give (10 + 21) / 2 = 15.5; with no requests yet the check avoids
  // dividing by zero.
  auto count = networkCount_.load();
  networkAvgTime_->Set(count == 0 ? 0.0 : static_cast<double>(networkTime_.load()) / static_cast<double>(count));
}

std::string Service::Expose() {
  // Raised before the lock is taken, so scrapes waiting for their turn count as in flight, and the
  // text shows at least 1 for the scrape itself.
  scrapesInFlight_->Increment();
  std::string out;
  {
    std::lock_guard lk(scrapeMutex_);
    auto& total = prometheus::BuildCounter()
                      .Name("promhttp_metric_handler_requests_total")
                      .Help("Total number of scrapes by HTTP status code.")
                      .Register(*scrapes_);
    // Counted before collecting, so a scrape includes itself: the first one already shows 1.
    // Register returns the same counter family each time, which is why the count carries on.
    total.Add({{"code", "200"}}).Increment();
    auto families = registry_->Collect();
    auto own = scrapes_->Collect();
    families.insert(families.end(), own.begin(), own.end());
    out = prometheus::TextSerializer().Serialize(families);
  }
  scrapesInFlight_->Decrement();
  return out;
}

}  // namespace gateway::internal::services::statistics_service
