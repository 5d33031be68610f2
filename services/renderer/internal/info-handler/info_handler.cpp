/*
 * Builds the handlers for the metrics and health routes. Everything a request needs is captured
 * when the handler is made: the shared browser server, one process reader and the version text.
 * Each metrics request takes fresh figures from them.
 */
#include "services/renderer/internal/info-handler/info_handler.hpp"

#include "common/backend/tools/proc-stats/proc_stats.hpp"

namespace services::renderer::info_handler {

// The ordered JSON type writes the keys in the order they are assigned here.
nlohmann::ordered_json MetricsJSON(const selenium_server::PoolStats& s) {
  nlohmann::ordered_json m;
  m["constructing_resources"] = s.constructing_resources;
  m["acquired_resources"] = s.acquired_resources;
  m["idle_resources"] = s.idle_resources;
  m["max_resources"] = s.max_resources;
  m["acquire_count"] = s.acquire_count;
  m["acquire_duration"] = s.acquire_duration;
  m["empty_acquire_count"] = s.empty_acquire_count;
  m["canceled_acquire_count"] = s.canceled_acquire_count;
  nlohmann::ordered_json j;
  j["selenium_pool_metrics"] = m;
  return j;
}

tools::http::Handler Metrics(std::shared_ptr<selenium_server::SeleniumServer> server) {
  auto self = tools::proc_stats::Process::Self();
  // One shared reader serves all requests, because CPU use is measured between readings. It is
  // null if the process cannot be read.
  auto proc = self ? std::make_shared<tools::proc_stats::Process>(std::move(*self)) : nullptr;
  if (proc) (void)proc->CpuPercent();  // the first reading only starts the measure
  return [server, proc](tools::http::Context& c) {
    auto j = MetricsJSON(server->Metrics());
    // The process's own figures, which the gateway's statistics read.
    j["cpu"] = proc ? proc->CpuPercent().value_or(0) : 0.0;
    j["memory"] = proc ? proc->MemoryPercent().value_or(0) : 0.0f;
    c.json_ordered(200, j);
  };
}

tools::http::Handler HealthCheck(std::string version) {
  if (version.empty()) version = "1.0.0";
  return [version](tools::http::Context& c) {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["success"] = 1;
    c.json_ordered(200, j);
  };
}

}  // namespace services::renderer::info_handler
