#pragma once
// The sigmoid back-off every retry loop uses: delay = floor(max / (1 + e^(-k (attempt - mid))) + 1) seconds,
// k = 0.5, mid = 15, with no attempt limit (the caller's context bounds the loop). One value per loop.

#include <chrono>
#include <functional>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::backoff {

class SigmoidBackoff {
 public:
  explicit SigmoidBackoff(double max_seconds, double k = 0.5, double mid = 15);

  // The delay of the current attempt, without consuming it.
  std::chrono::seconds next_delay() const;
  // Prints "Retrying in %s" to standard error, then waits for the delay or until ctx ends (its error).
  // The attempt grows by one on every call.
  tools::platform::Status BackoffRetry(const tools::platform::Ctx& ctx);
  double attempt() const { return attempt_; }

  // Where "Retrying in" lines go and how the wait is done: replaceable in tests.
  std::function<void(const std::string&)> print;
  std::function<bool(const tools::platform::Ctx&, std::chrono::seconds)> sleep;

 private:
  double attempt_ = 0;
  double max_, k_, mid_;
};

}  // namespace tools::backoff
