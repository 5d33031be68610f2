// The HTTP server with a room server behind it, started, used and stopped 100 times: no thread and no
// file descriptor is left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::websocket {
namespace {

std::size_t count(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

void cycle() {
  auto log = logging::new_logger();
  log->set_output(std::make_shared<logging::DiscardWriter>());
  server::RoomServerSettings rs;
  rs.logger = log;
  platform::TimerService timers;
  rs.timers = &timers;
  auto hub = std::make_shared<server::RoomServer>(rs);
  http::Engine e;
  e.GET("/health", [](http::Context& c) { c.text(200, "ok"); });
  e.GET("/ws", [hub](http::Context& c) {
    (void)c.upgrade_websocket_async([hub](http::WebSocketConnectionPtr ws) { hub->ServeClient(ws); });
  });
  e.GET("/blocking", [](http::Context& c) {
    (void)c.upgrade_websocket([](http::WebSocketConnectionPtr ws) {
      while (auto m = ws->read()) (void)ws->write(m->type, m->data);
    });
  });
  http::ServerSettings s;
  s.io_threads = 2;
  s.handler_threads = 2;
  http::Server server(e, s);
  ASSERT_TRUE(server.start());
  // One room member, one blocking echo, left open for the shut-down to close.
  auto member = client::Dial(fmt::format("ws://127.0.0.1:{}/ws", server.port()), {});
  ASSERT_TRUE(member) << member.error().what();
  ASSERT_TRUE((*member)->write(http::WsMessageType::text, R"({"action":2,"event":"room"})"));
  auto echo = client::Dial(fmt::format("ws://127.0.0.1:{}/blocking", server.port()), {});
  ASSERT_TRUE(echo) << echo.error().what();
  ASSERT_TRUE((*echo)->write(http::WsMessageType::text, "hi"));
  ASSERT_TRUE((*echo)->read());
  // The clients read, so they answer the close frames at once.
  std::promise<bool> member_end, echo_end;
  std::jthread r1([&] {
    while ((*member)->read()) {}
    member_end.set_value(true);
  });
  std::jthread r2([&] {
    while ((*echo)->read()) {}
    echo_end.set_value(true);
  });
  EXPECT_TRUE(hub->shutdown(std::chrono::seconds(5)));
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)));
  // The client side learns the end too.
  EXPECT_TRUE(member_end.get_future().get());
  EXPECT_TRUE(echo_end.get_future().get());
}

TEST(StartStop, HundredCyclesLeaveNothingBehind) {
  cycle();  // process-wide parts (the client I/O thread) start once
  const std::size_t threads = count("/proc/self/task");
  const std::size_t fds = count("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    cycle();
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Threads ending in the background may take a moment to leave the list.
  for (int i = 0; i < 100 && count("/proc/self/task") > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count("/proc/self/task"), threads);
  EXPECT_EQ(count("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace tools::websocket
