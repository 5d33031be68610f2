#include "services/renderer/internal/logger/async_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/backend/tools/logging/writers.hpp"

namespace services::renderer::logger {
namespace {

using namespace std::chrono_literals;

// A hook that blocks until released (a broker that is away), then notes what it was given.
struct StuckHook : tools::logging::Hook {
  std::vector<tools::logging::Level> levels() const override { return tools::logging::all_levels(); }
  tools::platform::Status fire(tools::logging::Entry& e) override {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    seen.push_back(e.message);
    return {};
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  std::vector<std::string> seen;
};

TEST(AsyncHook, RecordsNeverWaitAndTheQueueIsBounded) {
  auto inner = std::make_shared<StuckHook>();
  auto hook = std::make_shared<AsyncHook>(inner, 3);
  auto log = tools::logging::new_logger();
  auto out = std::make_shared<tools::logging::MemoryWriter>();
  log->set_output(out);
  log->add_hook(hook);
  auto t0 = std::chrono::steady_clock::now();
  log->info("record 0");
  {
    std::unique_lock l(inner->m);
    inner->cv.wait(l, [&] { return inner->entered; });  // the copy of the first record is stuck
  }
  for (int i = 1; i < 10; ++i) log->infof("record {}", i);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // nothing waited for the stuck copy
  EXPECT_EQ(out->lines().size(), 10u);                   // the log itself has every record
  inner->release();
  hook->flush();
  // The first record was being handed on; of the rest the three newest were kept.
  EXPECT_EQ(inner->seen, (std::vector<std::string>{"record 0", "record 7", "record 8", "record 9"}));
  EXPECT_EQ(hook->dropped(), 6u);
}

}  // namespace
}  // namespace services::renderer::logger
