// WebSocket upgrades: messages both ways, deadlines, the pong hook, close codes, writes from many threads
// and the shut-down's close.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"

namespace tools::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A plain synchronous WebSocket client for the tests.
struct WsClient {
  // The stream is built on ioc, so ioc is declared first and is destroyed last.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  explicit WsClient(std::uint16_t port, const std::string& target = "/ws") {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    // The decorator adds the header to the upgrade request, so it has to be set before handshake()
    // sends that request. The echo test reads the header back on the server side.
    ws.set_option(
        websocket::stream_base::decorator([](websocket::request_type& r) { r.set("Authorization-Backend", "user"); }));
    ws.handshake("127.0.0.1", target);
  }
  // Returns one whole message, however many frames it came in. The synchronous Beast call throws
  // on any error, a close by the peer included.
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  // Reads until the server closes; returns the close code (or -1 on another error).
  int read_until_close() {
    // The endless loop can only be left through the exception of read(). With error::closed a
    // close frame has arrived and ws.reason() holds its code; a connection lost without one gives
    // -1.
    try {
      for (;;) read();
    } catch (const beast::system_error& e) {
      if (e.code() == websocket::error::closed) return ws.reason().code;
      return -1;
    }
  }
};

// The server refers to the engine, so ts is declared after it: on destruction the server is shut
// down first, while the engine still exists.
struct Fixture {
  Engine engine;
  std::unique_ptr<testing::TestServer> ts;
  void serve(WebSocketHandler h) {
    // The route is registered before the server starts. It needs a segment after /ws/, so tests
    // pass their own target rather than WsClient's default.
    engine.GET("/ws/:room", [h](Context& c) { (void)c.upgrade_websocket(h); });
    ts = std::make_unique<testing::TestServer>(engine);
  }
  // Valid only after serve(), since ts is null until then. TestServer asks for port 0, and this is
  // the port it really got.
  std::uint16_t port() const { return ts->server.port(); }
};

// The handler speaks first, with values taken from the upgrade request: target /ws/r1?x=7 and the
// client's header give "r1|user|7". After that it echoes text and binary with their type kept.
TEST(WebSocket, EchoesWithRequestDetails) {
  Fixture f;
  f.serve([](WebSocketConnectionPtr ws) {
    ASSERT_TRUE(ws->write(WsMessageType::text, fmt::format("{}|{}|{}", ws->params().get("room"),
                                                           ws->request().headers.get("authorization-backend"),
                                                           ws->request().query_value("x"))));
    EXPECT_TRUE(ws->remote_address().starts_with("127.0.0.1:"));
    for (;;) {
      auto m = ws->read();
      if (!m) return;
      if (!ws->write(m->type, m->data)) return;
    }
  });
  WsClient c(f.port(), "/ws/r1?x=7");
  EXPECT_EQ(c.read(), "r1|user|7");
  c.ws.text(true);
  // The temporary string lives until the end of this statement, which is enough because the
  // synchronous write has finished by then.
  c.ws.write(asio::buffer(std::string("hello")));
  EXPECT_EQ(c.read(), "hello");
  EXPECT_TRUE(c.ws.got_text());
  c.ws.binary(true);
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  std::string bin("\x00\x01\xff", 3);
  c.ws.write(asio::buffer(bin));
  EXPECT_EQ(c.read(), bin);
  EXPECT_TRUE(c.ws.got_binary());
  // The close makes the handler's waiting read() fail, which ends its echo loop.
  c.ws.close(websocket::close_code::normal);

  // A plain GET on the route is no upgrade: 400.
  auto r = testing::no_redirect_client().get(platform::Ctx(), f.ts->url("/ws/r1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// The client stays silent for 900 ms, three times the 300 ms deadline, so the first read succeeds
// only if pongs keep moving the deadline. The second read gets no pongs and has to time out.
TEST(WebSocket, ReadDeadlineAndPongHook) {
  Fixture f;
  std::promise<std::string> outcome;
  f.serve([&](WebSocketConnectionPtr ws) {
    // Without pongs the deadline would pass after 300 ms; each pong moves it on.
    auto deadline = [] { return std::chrono::steady_clock::now() + 300ms; };
    ws->set_read_deadline(deadline());
    std::atomic<int> pongs{0};
    ws->set_pong_handler([ws, &pongs, deadline](std::string_view) {
      ++pongs;
      ws->set_read_deadline(deadline());
    });
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      while (!stop) {
        // A ping every 100 ms leaves room for a late pong or two within the 300 ms. The pongs
        // reach the hook only because the handler is waiting in read() meanwhile.
        if (!ws->ping("p", std::chrono::steady_clock::now() + 1s)) return;
        std::this_thread::sleep_for(100ms);
      }
    });
    auto m = ws->read();  // the client sends only after 900 ms
    std::string first = m ? m->data : m.error().what();
    // The pinger uses stop and ws by reference, so it is stopped and joined before the handler
    // goes on.
    stop = true;
    pinger.join();
    // Now nobody pings: the next read runs into its deadline.
    auto second = ws->read();
    bool timeout = !second && second.error().find<WsTimeout>() != nullptr;
    outcome.set_value(fmt::format("{}|{}|{}", first, pongs.load() >= 3, timeout));
  });
  WsClient c(f.port(), "/ws/r");
  // One pending read (it answers the pings) and, after 900 ms, one write: both on the client's own thread.
  beast::flat_buffer b;
  // Beast answers pings only while a read is in progress, so this read stays pending through the
  // 900 ms.
  c.ws.async_read(b, [](boost::system::error_code, std::size_t) {});
  std::string late = "late";
  asio::steady_timer t(c.ioc, 900ms);
  t.async_wait([&](boost::system::error_code) {
    c.ws.async_write(asio::buffer(late), [](boost::system::error_code, std::size_t) {});
  });
  std::thread io([&] { c.ioc.run(); });
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "late|true|true");
  // The stream belongs to the thread running ioc, so the close is posted there instead of being
  // made here. Once no work is left, run() returns and the join can finish.
  asio::post(c.ioc, [&] {
    boost::system::error_code ignored;
    c.ws.next_layer().close(ignored);
  });
  io.join();
}

// One handler serves both directions. The first client closes with 4000 and the server reports
// what it saw; the second asks the server to close and checks the code and reason it receives.
TEST(WebSocket, CloseCodesBothWays) {
  Fixture f;
  std::promise<std::string> seen;
  f.serve([&](WebSocketConnectionPtr ws) {
    auto m = ws->read();
    if (m && m->data == "close me") {
      (void)ws->close(kWsCloseServiceRestart, "restart");
      EXPECT_FALSE(ws->is_open());
      EXPECT_FALSE(ws->write(WsMessageType::text, "after close"));
      // Returning here keeps the second connection away from seen, whose value was already set by
      // the first; setting a promise twice throws.
      return;
    }
    const auto* closed = m ? nullptr : m.error().find<WsClosed>();
    seen.set_value(closed ? fmt::format("{} {}", closed->code, closed->reason) : "no close");
  });
  {
    WsClient c(f.port(), "/ws/a");
    // The cast is needed because Beast's enum has no name for 4000, a code from the range left to
    // applications.
    c.ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"));
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "4000 bye");
  }
  {
    WsClient c(f.port(), "/ws/b");
    c.ws.write(asio::buffer(std::string("close me")));
    EXPECT_EQ(c.read_until_close(), 1012);
    EXPECT_EQ(std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size()), "restart");
  }
}

// Four threads send 50 messages each while the client reads. Each body has 1000 + i characters, so
// a mixed-up or cut message shows as a wrong length.
TEST(WebSocket, WritesFromManyThreadsArriveWhole) {
  Fixture f;
  constexpr int kThreads = 4, kEach = 50;
  f.serve([&](WebSocketConnectionPtr ws) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([ws, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string msg = fmt::format("{}:{}:{}", t, i, std::string(1000 + i, 'x'));
          // Odd messages are only queued and even ones wait until written, so both ways of writing
          // compete for the same queue.
          if (i % 2) ws->write_async(WsMessageType::text, msg);
          else ASSERT_TRUE(ws->write(WsMessageType::text, msg));
        }
      });
    }
    for (auto& t : ts) t.join();
    (void)ws->read();  // wait for the client's goodbye
  });
  WsClient c(f.port(), "/ws/x");
  std::set<std::string> got;
  for (int i = 0; i < kThreads * kEach; ++i) {
    std::string m = c.read();
    // For "2:7:" followed by 1007 x, a is 1 and b is 3, so idx is 7 and the length after b must be
    // 1007. The key kept is "2:7".
    auto a = m.find(':'), b = m.find(':', a + 1);
    int idx = std::stoi(m.substr(a + 1, b - a - 1));
    EXPECT_EQ(m.size() - b - 1, static_cast<std::size_t>(1000 + idx));
    got.insert(m.substr(0, b));
  }
  // A message that came twice would leave the set smaller than 200.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  c.ws.close(websocket::close_code::normal);
}

TEST(WebSocket, ShutdownClosesWithGoingAway) {
  Fixture f;
  std::promise<void> reading;
  f.serve([&](WebSocketConnectionPtr ws) {
    reading.set_value();
    while (ws->read()) {}
  });
  WsClient c(f.port(), "/ws/s");
  // Waits until the handler runs, so that the connection is counted and open when the shut-down
  // starts.
  reading.get_future().wait();
  EXPECT_EQ(f.ts->server.open_websockets(), 1u);
  // The client reads on another thread while shutdown() runs on this one, so the close frame is
  // received and answered meanwhile.
  auto done = std::async(std::launch::async, [&] { return c.read_until_close(); });
  EXPECT_TRUE(f.ts->server.shutdown(5s));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 1001);
}

}  // namespace
}  // namespace tools::http
