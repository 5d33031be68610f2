// The export notifications through the bounded queue, with a stand-in publish that can refuse (a broker
// away) or hold (a slow broker).
#include "dashboard/backend/internal/remote/export-notifications-producer/producer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/logging/writers.hpp"

namespace dashboard::internal::remote::export_notifications_producer {
namespace {

using namespace std::chrono_literals;

struct Broker {
  std::mutex m;
  std::condition_variable cv;
  bool up = true;
  bool hold = false;
  int refused = 0;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  PublishFn fn() {
    return [this](const Ctx& ctx, const std::string& key, const std::string& body) -> Status {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return !hold || ctx.done(); });
      if (!up) {
        ++refused;
        cv.notify_all();
        return ::tools::platform::fail("connection refused");
      }
      got.emplace_back(key, nlohmann::json::parse(body));
      cv.notify_all();
      return {};
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
};

std::shared_ptr<::tools::logging::MemoryWriter> memory() { return std::make_shared<::tools::logging::MemoryWriter>(); }
std::shared_ptr<::tools::logging::Logger> logger(std::shared_ptr<::tools::logging::MemoryWriter> out) {
  auto l = ::tools::logging::new_logger();
  l->set_output(out);
  return l;
}

Options fixed(std::size_t capacity = 100) {
  return {.queue_capacity = capacity, .retry_pause = 10ms, .now = [] {
            return ::tools::types::UTCTime::from_unix(1700000000);
          }};
}

TEST(ExportNotifications, EventsCarryTheirLevelAndKeys) {
  Broker broker;
  Producer p(broker.fn(), logger(memory()), fixed());
  ASSERT_TRUE(p.PublishWidgetExportNotification(Ctx(), 7, "exported_data/w.xlsx", "w.xlsx", "Sales", std::nullopt));
  ASSERT_TRUE(p.PublishProjectExportNotification(Ctx(), 8, "", "p.png", "Main", "Layer 1", "renderer down"));
  ASSERT_TRUE(broker.wait_for(2));
  std::lock_guard lk(broker.m);
  EXPECT_EQ(broker.got[0].first, "notifications.widget_exported");
  EXPECT_EQ(broker.got[0].second, nlohmann::json::parse(R"({"create_date":"2023-11-14T22:13:20Z","users":[7],
      "source_module_name":"dashboard","event_data":{"storage_path":"exported_data/w.xlsx","filename":"w.xlsx",
      "widget_name":"Sales"},"event_level":1})"));
  EXPECT_EQ(broker.got[1].first, "notifications.project_exported");
  EXPECT_EQ(broker.got[1].second["event_level"], 2);
  EXPECT_EQ(broker.got[1].second["event_data"],
            nlohmann::json::parse(R"({"storage_path":"","filename":"p.png","error":"renderer down",
                                      "project_name":"Main","layer_name":"Layer 1"})"));
}

// With the broker away an export returns at once; its event goes out once, when the broker is back.
TEST(ExportNotifications, BrokerAwayHoldsNoExport) {
  Broker broker;
  broker.up = false;
  Producer p(broker.fn(), logger(memory()), fixed());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.PublishWidgetExportNotification(Ctx(), 7, "path", "f" + std::to_string(i), "w", std::nullopt));
  }
  {
    std::unique_lock lk(broker.m);
    ASSERT_TRUE(broker.cv.wait_for(lk, 10s, [&] { return broker.refused >= 3; }));  // tried again and again
    broker.up = true;
  }
  ASSERT_TRUE(broker.wait_for(3));
  std::lock_guard lk(broker.m);
  ASSERT_EQ(broker.got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(broker.got[i].second["event_data"]["filename"], "f" + std::to_string(i));
}

// A held publish fills the queue; what does not fit is dropped, counted and logged, and the calls never wait.
TEST(ExportNotifications, OverflowIsDroppedCountedAndLogged) {
  Broker broker;
  broker.hold = true;
  auto out = memory();
  Producer p(broker.fn(), logger(out), fixed(2));
  // One event in the publishing task's hands, two queued, two dropped (the first may still be queued when
  // the others arrive: then three are dropped).
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.PublishWidgetExportNotification(Ctx(), 7, "p", "f", "w", std::nullopt));
  EXPECT_GE(p.dropped(), 2u);
  EXPECT_LE(p.dropped(), 3u);
  EXPECT_NE(out->text().find("the export notification queue is full"), std::string::npos);
  {
    std::lock_guard lk(broker.m);
    broker.hold = false;
  }
  broker.cv.notify_all();
  ASSERT_TRUE(broker.wait_for(5 - p.dropped()));
}

}  // namespace
}  // namespace dashboard::internal::remote::export_notifications_producer
