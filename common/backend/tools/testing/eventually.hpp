#pragma once
// Waiting in tests for something another thread or process does: the predicate is polled until it holds or
// the bound passes, and asked once more at the end so a late success still counts.
#include <chrono>
#include <functional>
#include <thread>

namespace tools::testing {

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace tools::testing
