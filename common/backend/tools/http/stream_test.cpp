// Streamed answers (headers first, then chunks, from any thread, with back-pressure) and routes that run
// on the I/O threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "common/backend/tools/http/io_executor.hpp"
#include "common/backend/tools/http/stream_internal.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::http {
namespace {

using testing::TestServer;

using testing::dial;

struct Read {
  std::string bytes;
  bool closed = false;  // the server ended the connection (not our time-out)
};

// Reads until the server closes, or until `until` appears, or the time-out.
Read read_from(int fd, std::string_view until = {}) {
  Read r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      r.closed = true;
      break;
    }
    if (n < 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && r.bytes.find(until) != std::string::npos) break;
  }
  return r;
}

Read exchange(std::uint16_t port, const std::string& request, std::string_view until = {}) {
  int fd = dial(port);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Read r = read_from(fd, until);
  ::close(fd);
  return r;
}

// The body of a chunked answer, joined; nullopt when the framing is broken or the last chunk is missing.
std::optional<std::string> dechunk(std::string_view answer) {
  auto p = answer.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(p + 4);
  std::string body;
  for (;;) {
    auto e = rest.find("\r\n");
    if (e == std::string_view::npos) return std::nullopt;
    std::size_t n = std::stoul(std::string(rest.substr(0, e)), nullptr, 16);
    rest.remove_prefix(e + 2);
    if (n == 0) return rest.starts_with("\r\n") ? std::optional(body) : std::nullopt;
    if (rest.size() < n + 2) return std::nullopt;
    body.append(rest.substr(0, n));
    rest.remove_prefix(n + 2);
  }
}

TEST(Stream, ChunksFromThePoolThenTheConnectionGoesOn) {
  Engine e;
  e.GET("/s", [](Context& c) {
    auto s = c.stream();
    EXPECT_TRUE(s.start(200, {{"Content-Type", "text/csv"}, {"Content-Length", "3"}}));
    EXPECT_FALSE(s.start(201));
    for (std::string p : {"a,b\n", "", "1,2\n", "3,4\n"}) EXPECT_TRUE(s.write(p));
    s.finish();
  });
  e.GET("/h", [](Context& c) { c.text(200, "next"); });
  TestServer ts(e);
  // Two requests on one connection: the second is answered after the streamed one.
  Read r = exchange(ts.server.port(),
                    "GET /s HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto second = r.bytes.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << r.bytes;
  std::string first = r.bytes.substr(0, second);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/csv"), std::string::npos);
  EXPECT_EQ(dechunk(first), "a,b\n1,2\n3,4\n");
  EXPECT_TRUE(r.bytes.ends_with("next"));
}

TEST(Stream, AbortEndsTheConnectionWithoutTheLastChunk) {
  Engine e;
  e.GET("/abort", [](Context& c) {
    auto s = c.stream();
    s.start(200);
    s.write("partial");
    s.abort();
    EXPECT_FALSE(s.write("more"));
  });
  e.GET("/dropped", [](Context& c) {
    auto s = c.stream();
    s.write("x");  // the stream goes out of scope unfinished
  });
  e.GET("/nothing", [](Context& c) {
    auto s = c.stream();
    s.abort();
  });
  TestServer ts(e);
  for (const char* path : {"/abort", "/dropped"}) {
    Read r = exchange(ts.server.port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    EXPECT_TRUE(r.closed) << path;
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200")) << path;
    EXPECT_EQ(r.bytes.find("0\r\n\r\n"), std::string::npos) << path << ": " << r.bytes;
    EXPECT_FALSE(dechunk(r.bytes)) << path;
  }
  Read none = exchange(ts.server.port(), "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(none.closed);
  EXPECT_EQ(none.bytes, "");
}

// The handler returns at once on the I/O thread; another thread answers later (as a proxy waiting on its
// upstream does), with a stream or with a whole answer.
TEST(Stream, InlineHandlerAnswersLaterFromAnotherThread) {
  Engine e;
  std::vector<std::jthread> producers;
  std::mutex m;
  auto later = [&](std::function<void(ResponseStream&)> f) {
    return [&, f](Context& c) {
      EXPECT_TRUE(detail::on_io_thread());
      std::lock_guard l(m);
      producers.emplace_back([s = c.stream(), f]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        f(s);
      });
    };
  };
  e.GET("/stream", later([](ResponseStream& s) {
          s.start(202, {{"X-Up", "1"}});
          std::string piece(70000, 'p');
          for (int i = 0; i < 50; ++i) {
            std::promise<bool> room;
            s.write_async(piece, [&](bool ok) { room.set_value(ok); });
            if (!room.get_future().get()) return;
          }
          s.finish();
        }))
      .run_inline();
  e.group("/whole").run_inline().GET(
      "", later([](ResponseStream& s) {
        EXPECT_TRUE(s.respond(500, {{"Content-Type", "application/json"}}, R"({"title":"Unhandled error"})"));
        EXPECT_FALSE(s.write("late"));
      }));
  ServerSettings ss;
  ss.stream_window_bytes = 100000;
  TestServer ts(e, ss);

  Read r = exchange(ts.server.port(), "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 202")) << r.bytes.substr(0, 200);
  EXPECT_NE(r.bytes.find("X-Up: 1"), std::string::npos);
  EXPECT_EQ(dechunk(r.bytes), std::string(50 * 70000, 'p'));

  // A whole answer keeps the connection open for the next request.
  Read w = exchange(ts.server.port(), "GET /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\n\r\n",
                    "}HTTP/1.1 500");
  EXPECT_NE(w.bytes.find("Content-Length: 27\r\n"), std::string::npos) << w.bytes;
  EXPECT_NE(w.bytes.find(R"({"title":"Unhandled error"}HTTP/1.1 500)"), std::string::npos) << w.bytes;
  std::lock_guard l(m);
  producers.clear();
}

// A handler gets its connection's executor: work and I/O objects made on it run on the connection's I/O
// thread, serialized with it, so an answer from there goes out without crossing threads. In every mode, and
// the connection goes on with its next request afterwards.
TEST(Stream, HandlerAnswersFromItsConnectionsExecutor) {
  for (auto [mode, in_line] : {std::pair{ServerSettings::HandlerMode::compensated, true},
                               {ServerSettings::HandlerMode::compensated, false},
                               {ServerSettings::HandlerMode::pool, false}}) {
    Engine e;
    std::atomic<bool> on_io{false};
    auto r = e.GET("/later", [&](Context& c) {
      ASSERT_NE(c.executor(), nullptr);
      auto t = std::make_shared<boost::asio::steady_timer>(c.executor()->executor, std::chrono::milliseconds(20));
      t->async_wait([&, t, s = std::make_shared<ResponseStream>(c.stream())](boost::system::error_code ec) {
        on_io = detail::on_io_thread();
        s->respond(ec ? 500 : 200, {}, "timer");
      });
    });
    if (in_line) r.run_inline();
    e.GET("/next", [](Context& c) { c.text(200, "next"); });
    ServerSettings ss;
    ss.handler_mode = mode;
    TestServer ts(e, ss);
    Read got =
        exchange(ts.server.port(),
                 "GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200")) << got.bytes;
    EXPECT_NE(got.bytes.find("timer"), std::string::npos) << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("next")) << got.bytes;
    EXPECT_TRUE(on_io.load()) << "the timer's completion ran off the I/O threads";
  }
}

// A client that does not read holds a blocking writer back at about the window (plus socket buffers);
// once it reads, every byte arrives. A client that leaves makes the writes fail.
// Both ways of running handlers: on the I/O thread with a spare thread standing in while the handler
// waits for room (the default), and on the pool.
class StreamModes : public ::testing::TestWithParam<ServerSettings::HandlerMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, StreamModes,
                         ::testing::Values(ServerSettings::HandlerMode::compensated,
                                           ServerSettings::HandlerMode::pool));

TEST_P(StreamModes, BackPressureAndClientGone) {
  Engine e;
  std::atomic<std::size_t> written{0};
  std::promise<bool> gone_result;
  const std::string piece(64 << 10, 'z');
  const int pieces = 1024;  // 64 MiB
  e.GET("/big", [&](Context& c) {
    auto s = c.stream();
    s.start(200);
    for (int i = 0; i < pieces; ++i) {
      if (!s.write(piece)) return;
      written += piece.size();
    }
    s.finish();
  });
  e.GET("/leave", [&](Context& c) {
    auto s = c.stream();
    s.start(200);
    for (int i = 0; i < 100000; ++i) {
      if (!s.write(piece)) {
        gone_result.set_value(true);
        return;
      }
    }
    gone_result.set_value(false);
  });
  ServerSettings ss;
  ss.stream_window_bytes = 256 << 10;
  ss.io_threads = 1;
  ss.handler_mode = GetParam();
  TestServer ts(e, ss);

  int fd = dial(ts.server.port());
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(written.load(), std::size_t(24) << 20) << "the writer ran ahead of a client that does not read";
  Read r = read_from(fd);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(written.load(), piece.size() * pieces);
  auto body = dechunk(r.bytes);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), piece.size() * pieces);

  fd = dial(ts.server.port());
  req = "GET /leave HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[100];
  (void)::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  auto f = gone_result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Stream, HeadAndHttp10) {
  Engine e;
  auto h = [](Context& c) {
    auto s = c.stream();
    s.start(200, {{"Content-Type", "text/plain"}});
    s.write("abc");
    s.write("def");
    s.finish();
  };
  e.GET("/s", h);
  e.HEAD("/s", h);
  e.GET("/h", [](Context& c) { c.text(200, "after-head"); });
  TestServer ts(e);
  // HTTP/1.0 has no chunked transfer: the raw body, ended by closing.
  Read old = exchange(ts.server.port(), "GET /s HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.closed);
  EXPECT_EQ(old.bytes.find("chunked"), std::string::npos);
  EXPECT_TRUE(old.bytes.ends_with("\r\n\r\nabcdef")) << old.bytes;
  // HEAD: the head only, and the connection goes on.
  Read head = exchange(ts.server.port(),
                       "HEAD /s HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.bytes.find("abc"), std::string::npos) << head.bytes;
  EXPECT_TRUE(head.bytes.ends_with("after-head")) << head.bytes;
}

// With every pool thread blocked, routes marked inline (one route, or a group) still answer; the others
// wait for the pool.
TEST(InlineRoutes, AnswerWhileThePoolIsBlocked) {
  Engine e;
  std::latch release(1);
  std::atomic<int> blocked{0};
  e.GET("/block", [&](Context& c) {
    ++blocked;
    release.wait();
    c.text(200, "unblocked");
  });
  e.GET("/health", [](Context& c) { c.text(200, "ok"); }).run_inline();
  auto& g = e.group("/fast").run_inline();
  g.GET("/a", [](Context& c) { c.text(200, "a"); });
  g.group("/sub").GET("/b", [](Context& c) { c.text(200, "b"); });
  e.GET("/slow", [](Context& c) { c.text(200, "slow"); });
  ServerSettings ss;
  ss.handler_threads = 1;
  ss.handler_mode = ServerSettings::HandlerMode::pool;
  TestServer ts(e, ss);

  std::jthread blocker(
      [&] { exchange(ts.server.port(), "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  while (blocked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto [path, body] : {std::pair{"/health", "ok"}, {"/fast/a", "a"}, {"/fast/sub/b", "b"}}) {
    Read r = exchange(ts.server.port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    EXPECT_TRUE(r.bytes.ends_with(body)) << path << ": " << r.bytes;
  }
  int fd = dial(ts.server.port());
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  Read waiting = read_from(fd);
  EXPECT_EQ(waiting.bytes, "") << "a pool route ran although the pool was blocked";
  release.count_down();
  tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Read done = read_from(fd);
  ::close(fd);
  EXPECT_TRUE(done.bytes.ends_with("slow"));
}

}  // namespace
}  // namespace tools::http
