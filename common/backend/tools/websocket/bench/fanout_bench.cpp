// Fan-out of the room server: one room with 1,000 connected clients on loopback; a peer broadcasts 1 KB
// payloads and every member must receive each one. Reports deliveries per second and the resident
// memory per connection (both ends live in this process, so it counts a server and a client side).
// Reference in the same run: the same messages written straight to each server-side connection, without
// the room server (DirectFanout); the ratio of the two is the room server's own cost.
// NodeClients: the same room with its 1,000 members in one Node.js process (npm "ws", installed on first
// use into node-ws/ beside this program), so the memory per connection counts the server side only.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/server.hpp"

namespace {

using namespace tools;
using namespace std::chrono_literals;

constexpr int kClients = 1000;
constexpr int kBatch = 20;

long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

struct Setup {
  std::shared_ptr<websocket::server::RoomServer> hub;
  http::Engine engine;
  std::unique_ptr<http::Server> server;
  std::mutex conns_m;
  std::vector<http::WebSocketConnectionPtr> server_side;  // for the direct reference
  std::vector<http::WebSocketConnectionPtr> clients;
  http::WebSocketConnectionPtr sender;
  std::vector<std::thread> readers;
  std::atomic<long> delivered{0};
  std::atomic<long> target{0};
  std::mutex m;
  std::condition_variable cv;
  double rss_per_conn = 0;
  std::string error;

  Setup() {
    auto log = logging::new_logger();
    log->set_output(std::make_shared<logging::DiscardWriter>());
    websocket::server::RoomServerSettings hs;
    hs.logger = log;
    hub = std::make_shared<websocket::server::RoomServer>(hs);
    engine.GET("/ws", [this](http::Context& c) {
      (void)c.upgrade_websocket([this](http::WebSocketConnectionPtr ws) {
        {
          std::lock_guard l(conns_m);
          server_side.push_back(ws);
        }
        hub->Serve(ws);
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
    // The sender first, so its server side is the first one accepted (the direct reference skips it).
    auto s2 = websocket::client::Dial(url, {});
    if (!s2) {
      error = s2.error().what();
      return;
    }
    sender = *s2;
    for (int i = 0; i < 1000 && server_count() < 1; ++i) std::this_thread::sleep_for(1ms);
    const long before = rss_bytes();
    for (int i = 0; i < kClients; ++i) {
      auto c = websocket::client::Dial(url, {});
      if (!c) {
        error = c.error().what();
        return;
      }
      (void)(*c)->write(http::WsMessageType::text, R"({"action":2,"event":"room"})");
      clients.push_back(*c);
      readers.emplace_back([this, conn = *c] {
        while (conn->read()) {
          long n = ++delivered;
          if (n == target.load()) {
            std::lock_guard l(m);
            cv.notify_all();
          }
        }
      });
    }
    for (int i = 0; i < 2000 && hub->RoomSize("room") < kClients; ++i) std::this_thread::sleep_for(5ms);
    if (hub->RoomSize("room") < kClients) error = "clients did not join";
    rss_per_conn = double(rss_bytes() - before) / kClients;
  }

  std::size_t server_count() {
    std::lock_guard l(conns_m);
    return server_side.size();
  }

  // Sends kBatch messages through send and waits until every client received each.
  bool round(const std::function<void()>& send) {
    const long want = delivered.load() + long(kBatch) * kClients;
    target = want;
    for (int i = 0; i < kBatch; ++i) send();
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return delivered.load() >= want; });
  }

  static Setup& get() {
    static Setup* s = new Setup();  // kept to the end: connections and threads stay up for every run
    return *s;
  }
};

// 1,000 members in one Node.js process: prints "ready" once all joined, then the running total of
// deliveries each time it reaches a multiple of the batch size; it ends once its connections are closed.
constexpr const char* kNodeMembers = R"JS(
const WebSocket = require('ws');
const [url, n, step] = [process.argv[2], +process.argv[3], +process.argv[4]];
let open = 0, total = 0;
for (let i = 0; i < n; i++) {
  const ws = new WebSocket(url);
  ws.on('open', () => { ws.send('{"action":2,"event":"nodes"}\n'); if (++open === n) setTimeout(() => console.log('ready'), 200); });
  ws.on('message', () => { if (++total % step === 0) console.log('n ' + total); });
  ws.on('error', (e) => { console.log('error ' + e.message); process.exit(2); });
}
)JS";

struct NodeMembers {
  FILE* p = nullptr;
  std::string error;
  double rss_per_conn = 0;
  explicit NodeMembers(Setup& s) {
    namespace fs = std::filesystem;
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "node-ws";
    fs::create_directories(dir);
    if (!fs::exists(dir / "node_modules" / "ws")) {
      std::string cmd = "cd '" + dir.string() + "' && npm install --no-audit --no-fund --silent ws@8 >npm.log 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        error = "npm install ws@8 failed";
        return;
      }
    }
    { std::ofstream(dir / "members.js") << kNodeMembers; }
    const long before = rss_bytes();
    std::string cmd = fmt::format("node '{}' ws://127.0.0.1:{}/ws {} {}", (dir / "members.js").string(),
                                  s.server->port(), kClients, kBatch * kClients);
    p = popen(cmd.c_str(), "r");
    if (!p) {
      error = "cannot start node";
      return;
    }
    auto l = line();
    if (l != "ready") error = "node: " + l;
    rss_per_conn = double(rss_bytes() - before) / kClients;
  }
  std::string line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, p)) return "<eof>";
    std::string r(buf);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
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
      return state.SkipWithError("deliveries missing after 30 s");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
  state.counters["rss_per_conn_kb"] = s.rss_per_conn / 1024;
  state.counters["clients"] = kClients;
}

void BM_DirectFanout(benchmark::State& state) {
  auto& s = Setup::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<http::WebSocketConnectionPtr> conns;
  {
    std::lock_guard l(s.conns_m);
    conns.assign(s.server_side.begin() + 1, s.server_side.end());  // all but the sender's
  }
  const std::string text = "{\"event\":\"room\",\"payload\":" + payload() + "}\n";
  for (auto _ : state) {
    bool ok = s.round([&] {
      for (auto& c : conns) c->write_async(http::WsMessageType::text, text);
    });
    if (!ok) return state.SkipWithError("deliveries missing after 30 s");
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
}

void BM_RoomBroadcastNodeClients(benchmark::State& state) {
  auto& s = Setup::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  static NodeMembers* node = new NodeMembers(s);  // stays connected for every run
  if (!node->error.empty()) return state.SkipWithError(node->error.c_str());
  const std::string msg = R"({"action":0,"event":"nodes","payload":)" + payload() + "}\n";
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)s.sender->write(http::WsMessageType::text, msg);
    if (node->line().rfind("n ", 0) != 0) return state.SkipWithError("node members stopped");
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
  state.counters["server_rss_per_conn_kb"] = node->rss_per_conn / 1024;
}

BENCHMARK(BM_DirectFanout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoomBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoomBroadcastNodeClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
