#pragma once
// Set-up pieces of the benchmarks that drive the dashboard's routes through the router on a test server.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace dashboard::api::http::testing {

// A benchmark whose set-up fails says why and ends.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// A system log that writes nothing, so the route's own lines cost nothing in the measurement.
class QuietLines final : public ::tools::logging::LineLogger {
 public:
  void InfoStr(const ::tools::platform::Ctx&, const std::string&) override {}
  void ErrorStr(const ::tools::platform::Ctx&, const std::string&) override {}
};

}  // namespace dashboard::api::http::testing
