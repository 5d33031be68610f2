#pragma once
// Helpers for the WebSocket tests: a logger that keeps every entry, and a bounded wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::websocket::testing {

class LogCapture : public logging::Hook {
 public:
  struct Line {
    logging::Level level;
    std::string message;
  };
  static std::shared_ptr<LogCapture> attach(const std::shared_ptr<logging::Logger>& l) {
    auto h = std::make_shared<LogCapture>();
    l->add_hook(h);
    return h;
  }
  std::vector<logging::Level> levels() const override {
    return {logging::Level::Error, logging::Level::Warn, logging::Level::Info, logging::Level::Debug};
  }
  platform::Status fire(logging::Entry& e) override {
    std::lock_guard l(m_);
    lines_.push_back({e.level, e.message});
    return {};
  }
  // Lines of the level whose message contains the text.
  std::size_t count(logging::Level level, const std::string& text) const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (auto& x : lines_) n += x.level == level && x.message.find(text) != std::string::npos;
    return n;
  }
  bool has(logging::Level level, const std::string& text) const { return count(level, text) > 0; }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

// A logger at debug level that writes nowhere, with a capture attached.
inline std::pair<std::shared_ptr<logging::Logger>, std::shared_ptr<LogCapture>> captured_logger() {
  auto l = logging::new_logger();
  l->set_level(logging::Level::Debug);
  l->set_output(std::make_shared<logging::DiscardWriter>());
  return {l, LogCapture::attach(l)};
}

// Polls pred every 5 ms until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace tools::websocket::testing
