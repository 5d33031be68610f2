#include "services/renderer/internal/logger/async_hook.hpp"

#include <cstdio>

namespace services::renderer::logger {

AsyncHook::AsyncHook(std::shared_ptr<tools::logging::Hook> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity) {
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

AsyncHook::~AsyncHook() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

tools::platform::Status AsyncHook::fire(tools::logging::Entry& e) {
  std::lock_guard l(m_);
  if (q_.size() >= capacity_) {
    q_.pop_front();
    ++dropped_;
  }
  q_.push_back(e);
  // The queued copy does not keep the logger (which owns this hook) alive.
  q_.back().logger.reset();
  cv_.notify_all();
  return {};
}

uint64_t AsyncHook::dropped() const {
  std::lock_guard l(m_);
  return dropped_;
}

bool AsyncHook::flush(std::chrono::milliseconds bound) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, bound, [&] { return q_.empty() && !busy_; });
}

void AsyncHook::run(std::stop_token st) {
  for (;;) {
    tools::logging::Entry e;
    {
      std::unique_lock l(m_);
      cv_.wait(l, st, [&] { return !q_.empty(); });
      if (st.stop_requested()) return;
      e = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
    }
    tools::platform::Status s;
    try {
      s = inner_->fire(e);
    } catch (const std::exception& ex) {
      s = std::unexpected(tools::platform::Error(ex.what()));
    }
    if (!s) std::fprintf(stderr, "Failed to fire hook: %s\n", s.error().what().c_str());
    std::lock_guard l(m_);
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace services::renderer::logger
