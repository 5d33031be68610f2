#include "gateway/internal/background-tasks/tasks.hpp"

#include <condition_variable>
#include <mutex>

#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::internal::background_tasks {

using tools::di::NotNil;

void Ticker::start(std::chrono::milliseconds period, std::function<void(const tools::platform::Ctx&)> fn) {
  stop();
  thread_ = std::jthread([period, fn = std::move(fn)](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    const auto ctx = tools::platform::Ctx().with_stop_token(st);
    auto next = std::chrono::steady_clock::now() + period;
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(m);
        cv.wait_until(lk, st, next, [] { return false; });
        if (st.stop_requested()) return;
      }
      try {
        fn(ctx);
      } catch (...) {
        // A failing pass must not end the loop; the pass logs its own failures.
      }
      // Missed ticks are dropped but one: a late pass is followed by the next at once.
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  });
}

void Ticker::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

HealthCheckTask::HealthCheckTask(std::shared_ptr<services::service_registry::Interface> registry,
                                 std::shared_ptr<repository::Interface> cache,
                                 std::shared_ptr<services::service_registry::SelfId> self,
                                 std::shared_ptr<tools::logging::Logger> log)
    : serviceRegistry_(NotNil(std::move(registry))),
      discoveryCache_(NotNil(std::move(cache))),
      self_(NotNil(std::move(self))),
      log_(NotNil(std::move(log))) {}

tools::platform::Status HealthCheckTask::DoOnce(const tools::platform::Ctx& run) {
  const user_context::UserContext ctx(run);
  auto all = discoveryCache_->GetAll(ctx);
  if (!all) return tools::platform::fail_wrap(all.error(), "background_tasks HealthCheckTask DoOnce GetAll failed");
  for (const auto& s : *all) {
    if (s.Id == self_->get()) continue;
    auto st = serviceRegistry_->PerformHealthCheck(ctx, s);
    if (!st)
      log_->with_error(st.error())
          .errorf("background_tasks HealthCheckTask DoOnce PerformHealthCheck {} [{}] failed", s.Name, s.Type);
  }
  log_->trace("HealthCheckTask Handle - ok");
  return {};
}

void HealthCheckTask::StartForever(std::chrono::milliseconds period) {
  ticker_.start(period, [this](const tools::platform::Ctx& ctx) {
    auto st = DoOnce(ctx);
    if (!st) log_->errorf("background_tasks HealthCheckTask StartForever DoOnce failed: {}", st.error().what());
  });
}

StatisticGetTask::StatisticGetTask(std::function<void(const tools::platform::Ctx&)> do_hardware_stats)
    : statisticService_(NotNil(std::move(do_hardware_stats))) {}

void StatisticGetTask::StartForever(std::chrono::milliseconds period) { ticker_.start(period, statisticService_); }

}  // namespace gateway::internal::background_tasks
