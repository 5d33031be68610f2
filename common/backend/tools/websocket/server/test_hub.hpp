#pragma once
// Test helper: a room server behind the HTTP engine at /ws on an ephemeral loopback port; ?id=N serves the
// connection under that identifier. Its logger keeps every entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "common/backend/tools/websocket/test_support.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::websocket::testing {

// A room server behind the HTTP engine at /ws; ?id=N serves the connection under that identifier.
struct Hub {
  platform::TimerService timers;  // first: it outlives the room server
  explicit Hub(server::RoomServerSettings s = {}) {
    std::tie(logger, logs) = testing::captured_logger();
    s.logger = logger;
    s.timers = &timers;
    server = std::make_shared<server::RoomServer>(s);
    engine.GET("/ws", [this](http::Context& c) {
      std::uint64_t id = c.query("id").empty() ? 0 : std::stoull(std::string(c.query("id")));
      auto hub = server;
      (void)c.upgrade_websocket_async([hub, id](http::WebSocketConnectionPtr ws) {
        hub->ServeClient(ws, id ? std::vector<std::uint64_t>{id} : std::vector<std::uint64_t>{});
      });
    });
    start(0);
  }
  ~Hub() { stop(); }
  // Listens on the port (0: an ephemeral one); the served connections keep the same room server.
  void start(std::uint16_t p) {
    http::ServerSettings s;
    s.port = p;
    s.io_threads = 2;
    s.handler_threads = 4;
    http_server = std::make_unique<http::Server>(engine, s);
    auto st = http_server->start();
    if (!st) ADD_FAILURE() << st.error().what();
    port = http_server->port();
  }
  // Closes every connection (1001) and stops listening.
  void stop() {
    if (http_server) (void)http_server->shutdown(std::chrono::seconds(5));
    http_server.reset();
  }
  std::string url(std::string_view query = "") const { return fmt::format("ws://127.0.0.1:{}/ws{}", port, query); }
  std::uint16_t port = 0;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<testing::LogCapture> logs;
  std::shared_ptr<server::RoomServer> server;
  http::Engine engine;
  std::unique_ptr<http::Server> http_server;
};

}  // namespace tools::websocket::testing
