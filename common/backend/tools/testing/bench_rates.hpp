#pragma once
// A benchmark console reporter that keeps each run's items per second, so a benchmark program prints its
// ratios against the reference measured in the same run:
//
//   tools::testing::RateReporter rates;
//   benchmark::RunSpecifiedBenchmarks(&rates);
//   std::printf("host / reference: %.3f\n", rates.rate("BM_Host") / rates.rate("BM_Reference"));
//
// Header only: the benchmark programs link Google Benchmark, the test library does not.
//
// The library applies --benchmark_color only to the reporter it makes itself, so this one reads the flag
// (and the library's BENCHMARK_COLOR variable) on its own: colour when asked for, or by default when the
// output is a terminal; never escape codes in a file or pipe, nor under --benchmark_color=false.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tools::testing {

// Whether the console output gets colour: the last --benchmark_color=... on the command line, else
// BENCHMARK_COLOR, else whether standard output is a terminal ("auto").
inline bool bench_console_colour() {
  std::string value;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view kFlag = "--benchmark_color=";
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string_view arg(all.data() + at, end - at);
    if (arg.starts_with(kFlag)) value = std::string(arg.substr(kFlag.size()));
    at = end + 1;
  }
  if (value.empty())
    if (const char* env = std::getenv("BENCHMARK_COLOR")) value = env;
  for (const char* on : {"true", "yes", "1", "t", "y", "on"})
    if (value == on) return true;
  for (const char* off : {"false", "no", "0", "f", "n", "off"})
    if (value == off) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(bench_console_colour() ? OO_ColorTabular : OO_Tabular) {}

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
