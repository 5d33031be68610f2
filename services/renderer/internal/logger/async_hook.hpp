#pragma once
// Runs another hook on a thread of its own through a bounded queue, so a record never waits for it (the
// broker copy while the broker is away). When the queue is full the oldest record is dropped and counted.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/backend/tools/logging/logger.hpp"

namespace services::renderer::logger {

class AsyncHook : public tools::logging::Hook {
 public:
  AsyncHook(std::shared_ptr<tools::logging::Hook> inner, std::size_t capacity);
  // Waits for the record being handed on (its hook must return: close the broker connection first),
  // then drops what is left.
  ~AsyncHook() override;
  std::vector<tools::logging::Level> levels() const override { return inner_->levels(); }
  tools::platform::Status fire(tools::logging::Entry& e) override;
  uint64_t dropped() const;
  // Waits until the queue is empty and the worker idle, at most the bound; false when records are left.
  bool flush(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  void run(std::stop_token st);
  std::shared_ptr<tools::logging::Hook> inner_;
  std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<tools::logging::Entry> q_;
  bool busy_ = false;
  uint64_t dropped_ = 0;
  std::jthread worker_;
};

}  // namespace services::renderer::logger
