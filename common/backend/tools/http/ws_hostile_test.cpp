// WebSocket with hostile peers and many connections: bad handshakes get 400, a frame declaring a huge size
// closes with 1009 without the memory, connections are served without a thread each, and what a relay
// needs (ping hook, pong relay, end without close) works.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"

namespace tools::http {
namespace {

using Clock = std::chrono::steady_clock;

using testing::dial;

// Blocks until at_least bytes have arrived, the peer closes, or recv fails or times out. The
// result can be shorter than asked, so callers check it, and also longer, since one recv takes up
// to 4096 bytes.
std::string recv_some(int fd, std::size_t at_least) {
  std::string out;
  char buf[4096];
  while (out.size() < at_least) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The key goes in verbatim, with no encoding or check, so malformed keys reach the server as
// written.
std::string handshake(std::string_view key) {
  return fmt::format(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      key);
}

// The first two fields of statm are the total and resident sizes in pages, hence the
// multiplication by the page size.
std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Linux lists one entry per thread here. Server and clients share this process, so the threads of
// both are counted.
std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool health_answers(std::uint16_t port) {
  int fd = dial(port);
  // Limits each recv to one second, so a stalled server gives false instead of hanging the test.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // With "Connection: close" the server ends the stream after its answer, which ends recv_some
  // long before its 1 MiB target.
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = recv_some(fd, 1 << 20);
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

// An echo server on the I/O threads: every connection reads and writes back asynchronously.
struct EchoServer {
  EchoServer() {
    e.GET("/health", [](Context& c) { c.text(200, "ok"); }).run_inline();
    e.GET("/ws", [this](Context& c) {
      (void)c.upgrade_websocket_async([this](WebSocketConnectionPtr ws) {
        // Set before the first read starts, so no ping can be read without the hook. The hook runs
        // on a server thread while the test reads pings, hence the lock.
        ws->set_ping_handler([this](std::string_view p) {
          std::lock_guard l(m);
          pings.emplace_back(p);
        });
        echo(ws);
      });
    });
    ServerSettings s;
    s.io_threads = 2;
    s.handler_threads = 2;
    server = std::make_unique<Server>(e, s);
    EXPECT_TRUE(server->start());
  }
  // Each completed read queues the echo and starts the next read without waiting for the write.
  // The captured ws keeps the connection alive while a read is pending; a failed read or the text
  // "end" breaks the chain.
  static void echo(const WebSocketConnectionPtr& ws) {
    ws->read_async([ws](platform::Result<WsMessage> m) {
      if (!m) return;
      if (m->data == "end") return ws->end();
      ws->write_async(m->type, std::move(m->data));
      echo(ws);
    });
  }
  std::uint16_t port() const { return server->port(); }
  // Shutdown has to come first: pings and m are declared after server and so are destroyed before
  // it, while the handlers still reach them through this.
  ~EchoServer() { (void)server->shutdown(std::chrono::seconds(5)); }
  Engine e;
  std::unique_ptr<Server> server;
  std::mutex m;
  std::vector<std::string> pings;
};

TEST(WsHostile, HandshakesAndHugeFrames) {
  EchoServer s;
  struct Case {
    const char* name;
    std::string key;
    const char* answer;
  };
  // A valid key is 16 bytes in base64: 24 characters ending in "==". The last case also has 24
  // characters, but without padding they decode to 18 bytes, so a length check on the text alone
  // would accept it.
  const Case keys[] = {
      {"valid", "dGhlIHNhbXBsZSBub25jZQ==", "HTTP/1.1 101"},
      {"short", "abc", "HTTP/1.1 400"},
      {"25 characters", "dGhlIHNhbXBsZSBub25jZQ===", "HTTP/1.1 400"},
      {"not base64", "dGhlIHNhbXBsZSBub25jZ!==", "HTTP/1.1 400"},
      {"no padding", "dGhlIHNhbXBsZSBub25jZQAA", "HTTP/1.1 400"},
  };
  for (const auto& k : keys) {
    int fd = dial(s.port());
    std::string h = handshake(k.key);
    (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
    // Twelve bytes are exactly the length of "HTTP/1.1 101", all that the comparison needs.
    std::string got = recv_some(fd, 12);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(k.answer)) << k.name << ": " << got;
  }

  // Frame headers declaring 2^35 bytes (and 2^63-1), then silence: closed with 1009 at once, memory flat.
  const std::size_t idle = rss_bytes();
  for (std::uint64_t declared : {std::uint64_t(1) << 35, (std::uint64_t(1) << 63) - 1}) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      int fd = dial(s.port());
      std::string h = handshake("dGhlIHNhbXBsZSBub25jZQ==");
      (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
      std::string head = recv_some(fd, 1);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
      // 0x82 is a final binary frame. 0xFF sets the mask bit and length 127, which announces an
      // eight-byte length.
      std::string frame = {'\x82', '\xFF'};
      // The length goes out most significant byte first: 2^35 becomes 00 00 00 08 00 00 00 00.
      for (int b = 7; b >= 0; --b) frame.push_back(static_cast<char>((declared >> (8 * b)) & 0xFF));
      // Any four bytes serve as the masking key. They complete the header, and no payload follows.
      frame += "mask";
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    EXPECT_TRUE(health_answers(s.port()));
    for (int fd : fds) {
      std::string close = recv_some(fd, 4);
      ASSERT_GE(close.size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
      // Server frames are unmasked, so the code follows the two header bytes directly: 0x03 0xF1
      // is 3 * 256 + 241 = 1009.
      EXPECT_EQ((static_cast<unsigned char>(close[2]) << 8) | static_cast<unsigned char>(close[3]), 1009);
      ::close(fd);
    }
  }
  EXPECT_LT(rss_bytes(), idle + (std::size_t(64) << 20));
  EXPECT_TRUE(health_answers(s.port()));
}

// Thousands of open connections take no thread each; each one still echoes.
TEST(WsHostile, ManyConnectionsNoThreadEach) {
  EchoServer s;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", s.port());
  // This connection is opened before the baseline, so threads started by a first dial are already
  // counted. It stays open, which explains the 3001 and the final 1 below.
  auto first = websocket::client::Dial(url, {});
  ASSERT_TRUE(first) << first.error().what();
  const std::size_t before = threads();
  std::vector<WebSocketConnectionPtr> conns;
  // Both ends live in this process, so the loop needs over 6000 file descriptors.
  for (int i = 0; i < 3000; ++i) {
    auto c = websocket::client::Dial(url, {});
    ASSERT_TRUE(c) << i << ": " << c.error().what();
    conns.push_back(*c);
  }
  // The server's count may lag behind the client's handshake, so it is polled for about two
  // seconds at most.
  for (int i = 0; i < 200 && s.server->open_websockets() < 3001; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.server->open_websockets(), 3001u);
  EXPECT_LE(threads(), before + 2);
  for (std::size_t i = 0; i < conns.size(); i += 300) {
    ASSERT_TRUE(conns[i]->write(WsMessageType::text, fmt::format("m{}", i)));
    auto back = conns[i]->read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, fmt::format("m{}", i));
  }
  for (auto& c : conns) c->close_async(kWsCloseNormal);
  for (int i = 0; i < 500 && s.server->open_websockets() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.server->open_websockets(), 1u);
}

// What a relay needs: the peer's pings reach a hook (beside the automatic pong), pongs can be sent on,
// and a connection can end without a close frame.
TEST(WsHostile, PingHookPongRelayAndEndWithoutClose) {
  EchoServer s;
  auto c = websocket::client::Dial(fmt::format("ws://127.0.0.1:{}/ws", s.port()), {});
  ASSERT_TRUE(c);
  auto ws = *c;
  std::promise<std::string> pong;
  ws->set_pong_handler([&](std::string_view p) { pong.set_value(std::string(p)); });
  ASSERT_TRUE(ws->write(WsMessageType::text, "x"));
  ASSERT_TRUE(ws->ping("relay-me", Clock::now() + std::chrono::seconds(2)));
  ASSERT_TRUE(ws->write(WsMessageType::text, "y"));
  for (const char* want : {"x", "y"}) {  // the pong arrives between the two (read while waiting for "y")
    auto echoed = ws->read();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, want);
  }
  EXPECT_EQ(pong.get_future().get(), "relay-me");
  {
    std::lock_guard l(s.m);
    // The server reads the ping before "y", whose echo has already arrived, so no wait is needed
    // here.
    ASSERT_EQ(s.pings.size(), 1u);
    EXPECT_EQ(s.pings[0], "relay-me");
  }
  ASSERT_TRUE(ws->write(WsMessageType::text, "end"));
  auto r = ws->read();
  ASSERT_FALSE(r);
  const auto* closed = r.error().find<WsClosed>();
  ASSERT_NE(closed, nullptr) << r.error().what();
  // 1006 is never sent in a frame; it reports an end without one. An empty close frame would give
  // 1005.
  EXPECT_EQ(closed->code, 1006) << "a close frame was sent";
}

}  // namespace
}  // namespace tools::http
