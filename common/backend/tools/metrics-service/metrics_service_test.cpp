/*
 * Checks, with replaced openers, that a failed start is logged once and made good by the next
 * DoStats, and that a process which cannot be opened comes back as an error with zero readings.
 */
#include "common/backend/tools/metrics-service/metrics_service.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tools::metrics_service {
namespace {

TEST(MetricsService, FindsItsProcessAgainAfterAFailedStart) {
  std::vector<std::string> errors;
  int attempts = 0;
  Service s([&](const std::string& e) { errors.push_back(e); },
            [&]() -> ::tools::platform::Result<::tools::proc_stats::Process> {
              // attempts is 0 only for the constructor's call, so that one fails; the first
              // DoStats sees 1 and opens the real process.
              if (attempts++ == 0) return ::tools::platform::fail("no such process");
              return ::tools::proc_stats::Process::Self();
            });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "metrics_service Service NewService NewProcess failed: no such process");

  auto first = s.DoStats();  // the process is found now; the first reading only records the start
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.cpu, 0.0);
  EXPECT_GT(first.memory, 0.0);
  // keep a processor busy, then the share is above zero
  volatile std::uint64_t sink = 0;
  // Spinning for 200 ms gives the second reading processor time to measure.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  auto second = s.DoStats();
  EXPECT_GT(second.cpu, 0.0);
}

TEST(MetricsService, AMissingProcessIsTheOnlyError) {
  // The null log also runs the constructor's failure path without a callback to call.
  Service s(nullptr, []() -> ::tools::platform::Result<::tools::proc_stats::Process> {
    return ::tools::proc_stats::Process::Open(999999999);
  });
  auto r = s.DoStats();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->what().rfind("metrics_service Service DoStats NewProcess failed: ", 0), 0u) << r.error->what();
  EXPECT_EQ(r.cpu, 0.0);
  EXPECT_EQ(r.memory, 0.0);
}

}  // namespace
}  // namespace tools::metrics_service
