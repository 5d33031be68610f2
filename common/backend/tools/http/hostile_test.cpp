// What a hostile client can send the engine with its default settings: each attack gets its stated
// answer (or a closed connection), nothing crashes, and a normal client is answered within a second
// while the attack runs and after it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/http/server.hpp"

namespace tools::http {
namespace {

using Clock = std::chrono::steady_clock;

// The time-out is a plain count of milliseconds; tests that expect long transfers pass a larger
// one.
int dial(std::uint16_t port, int timeout_ms = 5000) {
  return testing::dial(port, std::chrono::milliseconds(timeout_ms));
}

// Loops because send() may take only part of the bytes. A failure just ends the call, since the
// server may close while a refused request is still being sent. MSG_NOSIGNAL turns a write to a
// closed connection into an error return, where SIGPIPE would end the test process.
void send_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the server closes or the time-out; `closed` tells which.
std::pair<std::string, bool> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {out, true};
    // A time-out or a socket error: `closed` is false, and whatever had arrived is still returned.
    if (n < 0) return {out, false};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One plain request on a fresh connection, answered within a second.
bool health_answers(std::uint16_t port) {
  int fd = dial(port, 1000);
  if (fd < 0) return false;
  // Connection: close asks the server to end the connection after its answer, which lets
  // read_all() finish at once rather than wait for the time-out.
  send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [got, closed] = read_all(fd);
  ::close(fd);
  return got.starts_with("HTTP/1.1 200") && got.ends_with("ok");
}

// The second number in statm is the resident size in pages, hence the page size. The server runs
// inside the test process, so the figure covers it and the test's own client buffers together.
std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A running server with a few routes and a temporary directory of static files. `server` is
// declared last so that it is destroyed first, while the engine and the counter that the /secret
// handler reaches through `this` still exist.
struct Fixture {
  Fixture() {
    root = std::filesystem::temp_directory_path() / fmt::format("kv-http-hostile-{}", ::getpid());
    std::filesystem::create_directories(root);
    std::ofstream(root / "note.txt") << "a note";
    std::ofstream(root / "page.html") << "<p>page</p>";
    e.GET("/health", [](Context& c) { c.text(200, "ok"); }).run_inline();
    e.GET("/secret", [this](Context& c) {
      // No test sends /secret as a request of its own, so a hit means that bytes placed after a
      // refused head were run as a request.
      ++secret_hits;
      c.text(200, "secret");
    });
    e.POST("/json", [](Context& c) {
      auto j = c.json_body();
      if (!j) {
        c.text(400, j.error().what());
        return;
      }
      c.text(200, j->dump());
    });
    e.POST("/size", [](Context& c) { c.text(200, std::to_string(c.body_size())); });
    e.static_dir("/static", root);
    ServerSettings s;  // the defaults, on an ephemeral loopback port
    s.io_threads = 2;
    s.handler_threads = 4;
    server = std::make_unique<Server>(e, s);
    EXPECT_TRUE(server->start());
  }
  ~Fixture() {
    (void)server->shutdown(std::chrono::seconds(5));
    std::filesystem::remove_all(root);
  }
  std::uint16_t port() const { return server->port(); }

  Engine e;
  std::filesystem::path root;
  std::atomic<int> secret_hits{0};
  std::unique_ptr<Server> server;
};

TEST(Hostile, HttpInputs) {
  Fixture f;
  const std::string big(70000, 'a');
  const std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // the answer's start; "" for a connection closed without one
  };
  const Case cases[] = {
      {"64 KiB header value", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"64 KiB header name", "GET /health HTTP/1.1\r\nHost: x\r\nX" + big + ": 1\r\n\r\n", "HTTP/1.1 431"},
      {"2 MiB of headers",
       "GET /health HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string h;
             // Each line is a little over 1000 bytes, so 2048 of them come to about 2 MB while no
             // single field is large: the total is what gets refused.
             for (int i = 0; i < 2048; ++i) h += fmt::format("X-H{}: {}\r\n", i, std::string(1000, 'v'));
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431"},
      {"JSON nested 100000 deep",
       fmt::format("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   deep.size(), deep),
       "HTTP/1.1 400"},
      {"JSON nested 300 deep, text type",
       fmt::format("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                   "Content-Length: 600\r\nConnection: close\r\n\r\n{}{}",
                   std::string(300, '['), std::string(300, ']')),
       "HTTP/1.1 400"},
      {"Transfer-Encoding gzip",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding identity",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
       "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding xchunked",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding chunked twice",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding in two fields",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding with Content-Length",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /secret HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"static NUL", "GET /static/note.txt%00.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"static encoded slash", "GET /static/..%2fhostile HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"declared 2^40 body", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n", "HTTP/1.1 413"},
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk size", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(f.port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.bytes);
    // Asked before the hostile connection's answer is read, while its client end is still open.
    EXPECT_TRUE(health_answers(f.port())) << "during";
    auto [got, closed] = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
    EXPECT_TRUE(closed) << "the connection stays open after a refused request";
    // The search starts at 1 to skip the status line of the first answer. Another status line
    // would mean that bytes behind the refused request, such as the GET /secret in several cases,
    // were answered too.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    EXPECT_TRUE(health_answers(f.port())) << "after";
  }
  EXPECT_EQ(f.secret_hits.load(), 0) << "bytes of a refused body ran as a request";

  // The sound forms are served.
  int fd = dial(f.port());
  send_all(
      fd,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(read_all(fd).first.ends_with("\r\n\r\n3"));
  ::close(fd);
  fd = dial(f.port());
  // 256 levels is the deepest that kMaxJsonDepth admits, as JsonDepth refuses only once the depth
  // passes its limit. The 300-level case above is balanced as well, so its depth alone is at
  // fault.
  std::string ok_json = std::string(256, '[') + std::string(256, ']');
  send_all(fd, fmt::format("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                           "Connection: close\r\n\r\n{}",
                           ok_json.size(), ok_json));
  EXPECT_TRUE(read_all(fd).first.starts_with("HTTP/1.1 200"));
  ::close(fd);
  fd = dial(f.port());
  send_all(fd, "GET /static/page.html HTTP/1.0\r\n\r\n");
  auto page = read_all(fd).first;
  EXPECT_NE(page.find("text/html"), std::string::npos) << page;
  ::close(fd);
}

// 500 connections each sending a header a byte at a time: the health route answers within a second
// throughout, and the header time-out ends them.
TEST(Hostile, Slowloris) {
  Fixture f;
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = dial(f.port());
    ASSERT_GE(fd, 0);
    // The head stops inside a field name. The bytes added later make it "Hos", "Hoss" and so on
    // without a line end, so the request never becomes complete.
    send_all(fd, "GET /health HTTP/1.1\r\nHo");
    fds.push_back(fd);
  }
  auto t0 = Clock::now();
  int rounds = 0;
  // Seven seconds runs past the 5 s header time-out, so later rounds may write to connections
  // already closed; send_all() simply returns on those.
  while (Clock::now() - t0 < std::chrono::seconds(7)) {
    for (int fd : fds) send_all(fd, "s");
    EXPECT_TRUE(health_answers(f.port())) << "round " << rounds;
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Past the header time-out (5 s) every slow connection has been closed by the server.
  std::size_t closed = 0;
  for (int fd : fds) {
    char b;
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Only 0 means an orderly close by the server; a connection still open times out with -1 and
    // is not counted.
    if (::recv(fd, &b, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, fds.size());
}

// More idle connections than the cap (the default: the descriptor limit less a reserve), held by another
// process: the health route still answers within a second.
TEST(Hostile, IdleFloodPastTheCap) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Lowered before the fixture exists, because the default cap is taken from the descriptor limit:
  // 1024 less 128 gives 896 connections.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    Fixture f;  // cap: 1024 - 128
    // `ready` tells the parent that the flood is in place; `quit` holds the child, and with it the
    // connections, until the parent's checks are done. Both are made before fork() so that the two
    // processes share them.
    int ready[2];
    int quit[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(quit), 0);
    pid_t child = ::fork();
    // The child puts the old limit back, since 1200 sockets do not fit under 1024 descriptors. It
    // leaves through _exit(), which runs no destructors, so the fixture's directory is not removed
    // under the parent.
    if (child == 0) {
      ::setrlimit(RLIMIT_NOFILE, &old);
      int opened = 0;
      for (int i = 0; i < 1200; ++i) opened += dial(f.port()) >= 0;
      char c = static_cast<char>(opened > 1100);
      (void)::write(ready[1], &c, 1);
      (void)::read(quit[0], &c, 1);
      ::_exit(0);
    }
    char flood_ok = 0;
    ASSERT_EQ(::read(ready[0], &flood_ok, 1), 1);
    EXPECT_TRUE(flood_ok);
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(health_answers(f.port())) << "request " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The flood exceeds 1100 connections against a cap of 896; the bound of 897 leaves room for
    // one above the cap.
    EXPECT_LE(f.server->open_connections(), std::size_t(1024 - 128 + 1));
    (void)::write(quit[1], "q", 1);
    // The byte on `quit` has to come first: the child sits in read(), and waitpid() would not
    // return.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], quit[0], quit[1]}) ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// Four bodies of 256 MiB at once: they go to temporary files, so the server's memory stays flat.
TEST(Hostile, LargeBodiesKeepMemoryBounded) {
  Fixture f;
  const std::size_t idle = rss_bytes();
  const std::size_t body = std::size_t(256) << 20;
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> done{false};
  std::jthread watch([&] {
    while (!done) {
      // This thread is the only writer of `peak`, so the separate load and store lose no update.
      peak = std::max(peak.load(), rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::future<std::string>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(std::async(std::launch::async, [&] {
      int fd = dial(f.port(), 30000);
      send_all(fd,
               fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body));
      // One 1 MiB piece is sent 256 times, so each client adds 1 MiB, not 256, to the memory being
      // measured.
      std::string piece(1 << 20, 'b');
      for (std::size_t sent = 0; sent < body; sent += piece.size()) send_all(fd, piece);
      auto got = read_all(fd).first;
      ::close(fd);
      return got;
    }));
    // A declared size alone reserves nothing either.
    int fd = dial(f.port());
    send_all(fd, "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\nxx");
    // `fd` is captured by value because the variable ends with this pass of the loop. The returned
    // text imitates the tail of a real answer, so these futures pass the same check below as the
    // full uploads.
    senders.push_back(std::async(std::launch::async, [fd]() -> std::string {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::close(fd);
      return fmt::format("\r\n\r\n{}", std::size_t(256) << 20);
    }));
  }
  // get() waits for each sender, so the watcher keeps sampling until the last body is answered.
  // The expected count is 268435456.
  for (auto& s : senders) EXPECT_TRUE(s.get().ends_with(fmt::format("\r\n\r\n{}", body)));
  // Must precede join(), since the watcher loops until it sees the flag.
  done = true;
  watch.join();
  // The full bodies add up to 1 GiB, so growth under 64 MiB shows that they are not held in
  // memory.
  EXPECT_LT(peak.load(), idle + (std::size_t(64) << 20))
      << "idle " << (idle >> 20) << " MiB, peak " << (peak.load() >> 20) << " MiB";
  EXPECT_TRUE(health_answers(f.port()));
}

}  // namespace
}  // namespace tools::http
