#pragma once
// A benchmark console reporter that keeps each run's items per second, so a benchmark program prints its
// ratios against the reference measured in the same run:
//
//   tools::testing::RateReporter rates;
//   benchmark::RunSpecifiedBenchmarks(&rates);
//   std::printf("host / reference: %.3f\n", rates.rate("BM_Host") / rates.rate("BM_Reference"));
//
// Header only: the benchmark programs link Google Benchmark, the test library does not.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tools::testing {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of the first run (by name) whose name holds part; 0 when none ran.
  double rate(std::string_view part) const {
    for (const auto& [name, r] : rates_)
      if (name.find(part) != std::string::npos) return r;
    return 0;
  }
  // The median of the repeated runs whose name starts with prefix; 0 when they did not run.
  double median(std::string_view prefix) const {
    for (const auto& [name, r] : rates_)
      if (name.starts_with(prefix) && name.ends_with("_median")) return r;
    return 0;
  }
  // rate(a) / rate(b), or 0 when either did not run.
  double ratio(std::string_view a, std::string_view b) const {
    const double x = rate(a), y = rate(b);
    return x > 0 && y > 0 ? x / y : 0;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace tools::testing
