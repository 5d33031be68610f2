// Fan-out of the room server: one room with 10,000 connected clients on loopback; a peer broadcasts 1 KB
// payloads and every member must receive each one. The members live in a child process (the toolkit's
// own WebSocket client, all on its one I/O thread), so this process holds the server side only: the
// memory per connection reported is the server's. Reports deliveries per second.
// Reference in the same run: the same messages written straight to each server-side connection, without
// the room server (DirectFanout); the ratio of the two is the room server's own cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace {

using namespace tools;
using namespace std::chrono_literals;

constexpr int kClients = 10000;
constexpr int kBatch = 10;

long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// The members' process: connects kClients members, joins them to "room", prints "ready <rss per
// client>", then "n <total>" each time the deliveries reach a multiple of one round; ends with its stdin.
[[noreturn]] void members(const std::string& url, int out) {
  std::vector<http::WebSocketConnectionPtr> conns;
  std::atomic<long> total{0};
  const long step = long(kBatch) * kClients;
  const long before = rss_bytes();
  std::function<void(const http::WebSocketConnectionPtr&)> read_on = [&](const http::WebSocketConnectionPtr& c) {
    c->read_async([&, c](platform::Result<http::WsMessage> m) {
      if (!m) return;
      long n = ++total;
      if (n % step == 0) {
        std::string line = fmt::format("n {}\n", n);
        (void)::write(out, line.data(), line.size());
      }
      read_on(c);
    });
  };
  for (int i = 0; i < kClients; ++i) {
    auto c = websocket::client::Dial(url, {});
    if (!c) {
      std::string line = fmt::format("error {}\n", c.error().what());
      (void)::write(out, line.data(), line.size());
      ::_exit(2);
    }
    (void)(*c)->write(http::WsMessageType::text, R"({"action":2,"event":"room"})");
    read_on(*c);
    conns.push_back(*c);
  }
  std::string line = fmt::format("ready {}\n", double(rss_bytes() - before) / kClients);
  (void)::write(out, line.data(), line.size());
  char b;
  while (::read(0, &b, 1) > 0) {}
  ::_exit(0);
}

struct Setup {
  platform::TimerService timers;
  std::shared_ptr<websocket::server::RoomServer> hub;
  http::Engine engine;
  std::unique_ptr<http::Server> server;
  std::mutex conns_m;
  std::vector<http::WebSocketConnectionPtr> server_side;  // for the direct reference
  http::WebSocketConnectionPtr sender;
  FILE* from_members = nullptr;
  pid_t child = -1;
  int to_members = -1;
  long delivered = 0;
  double server_rss_per_conn = 0;
  double client_rss_per_conn = 0;
  std::string error;

  Setup() {
    auto log = logging::new_logger();
    log->set_output(std::make_shared<logging::DiscardWriter>());
    websocket::server::RoomServerSettings hs;
    hs.logger = log;
    hs.timers = &timers;
    hub = std::make_shared<websocket::server::RoomServer>(hs);
    engine.GET("/ws", [this](http::Context& c) {
      (void)c.upgrade_websocket_async([this](http::WebSocketConnectionPtr ws) {
        {
          std::lock_guard l(conns_m);
          server_side.push_back(ws);
        }
        hub->ServeClient(ws);
      });
    });
    http::ServerSettings s;
    s.io_threads = 2;
    s.handler_threads = 4;
    server = std::make_unique<http::Server>(engine, s);
    if (auto st = server->start(); !st) {
      error = st.error().what();
      return;
    }
    const std::string url = fmt::format("ws://127.0.0.1:{}/ws", server->port());
    const long before = rss_bytes();
    // The members' process starts before this process makes any client connection of its own.
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      error = "pipe failed";
      return;
    }
    child = ::fork();
    if (child == 0) {
      ::dup2(down[0], 0);
      ::close(down[1]);
      ::close(up[0]);
      members(url, up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_members = down[1];
    from_members = ::fdopen(up[0], "r");
    std::string l = line();
    if (l.rfind("ready ", 0) != 0) {
      error = "members: " + l;
      return;
    }
    client_rss_per_conn = std::stod(l.substr(6));
    for (int i = 0; i < 2000 && hub->RoomSize("room") < kClients; ++i) std::this_thread::sleep_for(5ms);
    if (hub->RoomSize("room") < kClients) {
      error = "clients did not join";
      return;
    }
    server_rss_per_conn = double(rss_bytes() - before) / kClients;
    auto s2 = websocket::client::Dial(url, {});
    if (!s2) {
      error = s2.error().what();
      return;
    }
    sender = *s2;
    for (int i = 0; i < 1000 && server_count() < kClients + 1; ++i) std::this_thread::sleep_for(1ms);
  }
  ~Setup() {
    if (to_members >= 0) ::close(to_members);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }

  std::string line() {
    char buf[512];
    if (!from_members || !std::fgets(buf, sizeof buf, from_members)) return "<eof>";
    std::string r(buf);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }

  std::size_t server_count() {
    std::lock_guard l(conns_m);
    return server_side.size();
  }

  // Sends kBatch messages through send and waits until the members received each.
  bool round(const std::function<void()>& send) {
    for (int i = 0; i < kBatch; ++i) send();
    std::string l = line();
    if (l.rfind("n ", 0) != 0) return false;
    delivered = std::stol(l.substr(2));
    return true;
  }

  static Setup& get() {
    static Setup s;  // kept for every run; ends the members' process at exit
    return s;
  }
};

const std::string& payload() {
  static const std::string p = "\"" + std::string(1024, 'x') + "\"";
  return p;
}

void BM_RoomBroadcast(benchmark::State& state) {
  auto& s = Setup::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string msg = R"({"action":0,"event":"room","payload":)" + payload() + "}\n";
  for (auto _ : state) {
    if (!s.round([&] { (void)s.sender->write(http::WsMessageType::text, msg); })) {
      return state.SkipWithError("members stopped");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
  state.counters["server_rss_per_conn_kb"] = s.server_rss_per_conn / 1024;
  state.counters["client_rss_per_conn_kb"] = s.client_rss_per_conn / 1024;
  state.counters["clients"] = kClients;
}

void BM_DirectFanout(benchmark::State& state) {
  auto& s = Setup::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<http::WebSocketConnectionPtr> conns;
  {
    std::lock_guard l(s.conns_m);
    conns.assign(s.server_side.begin(), s.server_side.begin() + kClients);  // the members, not the sender
  }
  const std::string text = "{\"event\":\"room\",\"payload\":" + payload() + "}\n";
  for (auto _ : state) {
    bool ok = s.round([&] {
      for (auto& c : conns) c->write_async(http::WsMessageType::text, text);
    });
    if (!ok) return state.SkipWithError("members stopped");
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
}

BENCHMARK(BM_DirectFanout)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RoomBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
