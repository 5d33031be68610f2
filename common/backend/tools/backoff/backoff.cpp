#include "common/backend/tools/backoff/backoff.hpp"

#include <cmath>
#include <cstdio>

#include "common/backend/tools/platform/duration.hpp"

namespace tools::backoff {

SigmoidBackoff::SigmoidBackoff(double max_seconds, double k, double mid) : max_(max_seconds), k_(k), mid_(mid) {
  print = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  sleep = [](const tools::platform::Ctx& ctx, std::chrono::seconds d) { return ctx.sleep_for(d); };
}

std::chrono::seconds SigmoidBackoff::next_delay() const {
  double v = max_ / (1.0 + std::exp(-k_ * (attempt_ - mid_))) + 1.0;
  return std::chrono::seconds(static_cast<long long>(std::floor(v)));
}

tools::platform::Status SigmoidBackoff::BackoffRetry(const tools::platform::Ctx& ctx) {
  auto d = next_delay();
  attempt_ += 1;
  print("Retrying in " + tools::platform::format_duration(d));
  if (auto e = ctx.err()) return std::unexpected(*e);
  if (!sleep(ctx, d)) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    return tools::platform::fail("back-off wait interrupted");
  }
  return {};
}

}  // namespace tools::backoff
