#pragma once
// The wrk load generator as the benchmarks run it next to their references:
//
//   auto r = tools::testing::wrk(url, {.threads = 8, .connections = 100, .seconds = 5});
//   if (r) state.counters["rps"] = r->rps;

#include <optional>
#include <string>
#include <vector>

namespace tools::testing {

struct WrkOptions {
  int threads = 8;
  int connections = 100;
  int seconds = 5;
  std::vector<std::string> headers;  // "Name: value", each sent with every request
};

struct WrkResult {
  double rps = 0;     // "Requests/sec"
  double p50_ms = 0;  // latency percentiles of the run
  double p99_ms = 0;
};

// One run of wrk against url. nullopt when wrk did not run or saw answers other than 2xx; its output then goes
// to standard error.
std::optional<WrkResult> wrk(const std::string& url, const WrkOptions& options = {});

}  // namespace tools::testing
