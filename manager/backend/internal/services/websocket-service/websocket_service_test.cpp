/*
 * Tests the push service against real WebSocket clients. A Node.js child process opens the
 * browsers and obeys one-word commands sent over a pipe, answering each with one line. Hub starts
 * a test HTTP server whose /ws route turns query parameters into a read check and a user. The
 * tests with browsers first read "ready", then wait until the service counts the browsers as
 * subscribers, and only then broadcast or watch the pings. Results arrive later on other threads
 * and in another process, so they are polled through reports.
 */
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/node_ws.hpp"

namespace manager::internal::services::websocket_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// N browsers in one Node.js process (npm "ws", installed on first use beside this program), driven by
// lines on its standard input.
const char* kBrowsers = R"JS(
const WebSocket = require(process.argv[2] + '/node_modules/ws');
const url = process.argv[3], n = +process.argv[4], autoPong = process.argv[5] !== 'nopong';
const clients = [];
let open = 0;
for (let i = 0; i < n; i++) {
  const c = { msgs: [], close: 0 };
  c.ws = new WebSocket(url, { autoPong });
  c.ws.on('open', () => { if (++open === n) console.log('ready'); });
  c.ws.on('message', (d) => c.msgs.push(d.toString()));
  c.ws.on('close', (code) => { c.close = code; });
  c.ws.on('error', (e) => { c.error = e.message; });
  clients.push(c);
}
require('readline').createInterface({ input: process.stdin }).on('line', (l) => {
  if (l === 'stall') { clients[0].ws._socket.pause(); console.log('ok'); }
  else if (l === 'resume') { clients[0].ws._socket.resume(); console.log('ok'); }
  else if (l === 'report') {
    const others = clients.slice(1).map((c) => c.msgs.length);
    console.log(JSON.stringify({
      min: Math.min(...others), max: Math.max(...others), sample: clients[n > 1 ? 1 : 0].msgs,
      same: clients.slice(1).every((c) => JSON.stringify(c.msgs) === JSON.stringify(clients[n > 1 ? 1 : 0].msgs)),
      first: clients[0].msgs.length, closes1012: clients.filter((c) => c.close === 1012).length,
      closed: clients.filter((c) => c.close !== 0).length }));
  } else if (l === 'clear') { clients.forEach((c) => { c.msgs = []; }); console.log('ok'); }
});
)JS";

// Owns the child process and both pipe streams. The constructor does not wait for the browsers:
// the caller has to read the "ready" line before the first ask, or it would be taken for that
// command's answer.
struct Browsers {
  Browsers(std::uint16_t port, int n, bool pong = true, const std::string& path = "/ws") {
    // The directory lies beside the running test program, whatever the working directory is. The
    // /proc link exists on Linux.
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "node-ws";
    const fs::path script = ::tools::testing::node_ws_script(dir, "browsers.js", kBrowsers);
    // two pipes: commands in, lines out
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept the writing end of its own input, it would never see the end of that
      // input.
      close(in[1]);
      close(out[0]);
      std::string url = fmt::format("ws://127.0.0.1:{}{}", port, path);
      // The script sees these from process.argv[2] on: directory, URL, number of browsers and the
      // pong switch.
      execlp("node", "node", script.c_str(), dir.c_str(), url.c_str(), std::to_string(n).c_str(),
             pong ? "pong" : "nopong", nullptr);
      // Reached only when node could not be started. _exit skips the exit handlers and stream
      // buffers copied from the parent; the parent then reads the end of the pipe and line returns
      // "<eof>".
      _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, a dead child would never show up as end of file, and
    // line would block.
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  ~Browsers() {
    fclose(to);
    fclose(from);
    // Killed rather than asked to leave, as its sockets may be stalled; waitpid then reaps it so
    // that no zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::string line() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from);
    // The count includes the line feed, which n - 1 cuts off. At the end of the stream getline
    // returns -1.
    std::string r = n > 0 ? std::string(buf, n - 1) : "<eof>";
    // getline allocates the buffer itself, and it has to be freed even when the read failed.
    free(buf);
    return r;
  }
  std::string ask(const std::string& cmd) {
    fmt::print(to, "{}\n", cmd);
    // A stream on a pipe is fully buffered: without the flush the command would stay here while
    // line waits for its answer.
    fflush(to);
    return line();
  }
  nlohmann::json report() { return nlohmann::json::parse(ask("report")); }
  // Polls the report until pred holds or 30 s pass.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // When the time runs out the last report is returned as it is, so callers test the value
    // again.
    nlohmann::json r = report();
    while (!pred(r) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      r = report();
    }
    return r;
  }
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

struct Hub {
  // With a fixed check, every browser's connection is opened with it.
  explicit Hub(Settings s = {}, DatasetReadCheck fixed = {}) : service(NewService(std::move(s))) {
    // ?reads=7,9 stands for a user who may read datasets 7 and 9 only ("?reads=none": none).
    engine.GET("/ws", [svc = service, fixed](::tools::http::Context& c) {
      DatasetReadCheck check = fixed;
      // A reads parameter takes the place of the fixed check for this connection.
      if (std::string list(c.query("reads")); !list.empty()) {
        std::set<std::uint64_t> ids;
        // An empty list skips the loop and leaves ids empty, so the check refuses every dataset.
        // That differs from no parameter at all, where the connection may end up without a check
        // and gets everything.
        if (list == "none") list.clear();
        for (std::size_t at = 0; at < list.size();) {
          auto comma = list.find(',', at);
          // For "7,9" the first comma is at 1, giving "7" and at = 2. The next find returns npos,
          // so substr takes the rest, "9", and at jumps to the size, which ends the loop.
          ids.insert(std::stoull(list.substr(at, comma - at)));
          at = comma == std::string::npos ? list.size() : comma + 1;
        }
        // Holds a copy of ids because the check lives on with the connection, long after this
        // request handler has returned.
        check = [ids](std::uint64_t id) { return ids.count(id) > 0; };
      }
      // ?user=5 stands for a browser signed in as user 5.
      std::optional<std::uint64_t> user;
      if (std::string u(c.query("user")); !u.empty()) user = std::stoull(u);
      (void)c.upgrade_websocket_async([svc, check, user](::tools::http::WebSocketConnectionPtr conn) {
        svc->StartUserClientListener(conn, "main", check, user);
      });
    });
    server = std::make_unique<::tools::http::testing::TestServer>(engine);
  }
  // A browser may report itself open before the service has inserted it, and a broadcast in that
  // gap would miss it. A failed ASSERT leaves only this helper, not the calling test.
  void wait_subscribers(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service->subscribers() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service->subscribers(), n);
  }
  std::shared_ptr<Service> service;
  ::tools::http::Engine engine;
  // Declared last and so destroyed first, before the engine it was built from.
  std::unique_ptr<::tools::http::testing::TestServer> server;
};

TEST(WebSocketService, MessageText) {
  // The payload keeps the order of its fields as well, so the whole text can be compared.
  EXPECT_EQ(EncodeEventMessage(1, 0, {{"id", 7}, {"state", 0}}),
            "{\"code\":1,\"from\":0,\"payload\":{\"id\":7,\"state\":0}}\n");
}

TEST(WebSocketService, ThousandBrowsers) {
  constexpr int kN = 1000;
  Hub s;
  Browsers b(s.server->server.port(), kN);
  ASSERT_EQ(b.line(), "ready");
  s.wait_subscribers(kN);
  // the first browser stops reading; nobody else waits for it
  ASSERT_EQ(b.ask("stall"), "ok");
  s.service->BroadcastDatasetStateChanged(7, 0);
  s.service->BroadcastNotification(3, nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null,"t"]})"));
  s.service->BroadcastDatasetStateChanged(8, 1);  // another dataset at the same moment: both arrive
  // min, max and same leave out the first browser, which is the stalled one; sample is taken from
  // the second. So this waits for the 999 others.
  auto r = b.wait_for([](const nlohmann::json& j) { return j["min"] == 3; });
  ASSERT_EQ(r["min"], 3) << r.dump();
  EXPECT_EQ(r["max"], 3);
  EXPECT_TRUE(r["same"]);
  EXPECT_EQ(r["sample"][0], "{\"code\":1,\"from\":0,\"payload\":{\"id\":7,\"state\":0}}\n");
  EXPECT_EQ(r["sample"][1], "{\"code\":2,\"from\":3,\"payload\":{\"z\":1,\"a\":[true,null,\"t\"]}}\n");
  EXPECT_EQ(r["sample"][2], "{\"code\":1,\"from\":0,\"payload\":{\"id\":8,\"state\":1}}\n");

  // Shutdown closes everybody with 1012 (the stalled browser once it reads again)
  ASSERT_EQ(b.ask("resume"), "ok");
  s.service->Shutdown();
  // This count includes the first browser, which must be reading again to get as far as the close
  // frame.
  r = b.wait_for([](const nlohmann::json& j) { return j["closes1012"] == kN; });
  EXPECT_EQ(r["closes1012"], kN);
  // Shutdown empties the set itself, so this does not depend on the browsers' answers.
  EXPECT_EQ(s.service->subscribers(), 0u);
}

TEST(WebSocketService, DatasetMessagesReachOnlyReadersOfTheDataset) {
  Hub s;
  // Each process holds one browser, so the tests look at first and sample: min and max cover only
  // the browsers after the first, and here there are none.
  Browsers reader(s.server->server.port(), 1, true, "/ws?reads=7"),
      other(s.server->server.port(), 1, true, "/ws?reads=none");
  ASSERT_EQ(reader.line(), "ready");
  ASSERT_EQ(other.line(), "ready");
  s.wait_subscribers(2);
  s.service->BroadcastDatasetStateChanged(7, 1);
  // Same dataset but another code, so it cannot replace the state queued just before; both have to
  // arrive.
  s.service->BroadcastDatasetMetadataChanged(7, {{"rows", 10}});
  s.service->BroadcastDatasetStateChanged(8, 1);  // nobody here may read dataset 8
  // Sent last as a marker. Order is kept, so a browser that has this one has already been passed
  // over for the messages it may not read.
  s.service->BroadcastNotification(0, {{"text", "for everyone"}});
  auto r = reader.wait_for([](const nlohmann::json& j) { return j["first"] >= 3; });
  auto o = other.wait_for([](const nlohmann::json& j) { return j["first"] >= 1; });
  // Gives a message that should not have come the time to show up before the final count.
  std::this_thread::sleep_for(200ms);
  r = reader.report();
  o = other.report();
  // State and row count of dataset 7 plus the notification; the state of dataset 8 is missing.
  ASSERT_EQ(r["first"], 3) << r.dump();
  EXPECT_EQ(r["sample"][0], "{\"code\":1,\"from\":0,\"payload\":{\"id\":7,\"state\":1}}\n");
  EXPECT_EQ(nlohmann::json::parse(r["sample"][1].get<std::string>())["code"], 4);
  EXPECT_EQ(nlohmann::json::parse(r["sample"][2].get<std::string>())["code"], 2);
  ASSERT_EQ(o["first"], 1) << o.dump();
  EXPECT_EQ(nlohmann::json::parse(o["sample"][0].get<std::string>())["code"], 2);
}

// A finished export reaches only the browsers of the user who started it.
TEST(WebSocketService, ExportStatusReachesOnlyItsUser) {
  Hub s;
  Browsers starter(s.server->server.port(), 1, true, "/ws?user=5"),
      other(s.server->server.port(), 1, true, "/ws?user=6"), anonymous(s.server->server.port(), 1, true, "/ws");
  ASSERT_EQ(starter.line(), "ready");
  ASSERT_EQ(other.line(), "ready");
  ASSERT_EQ(anonymous.line(), "ready");
  s.wait_subscribers(3);
  // Goes to user 5. Neither user 6 nor the browser without a user may count it.
  s.service->SendChangeExportStatus(5, {{"id", 1}, {"path", "public/1.2.zip"}, {"status", 1}});
  // Broadcast after the export, so its arrival at the other two shows that the export was not sent
  // to them first.
  s.service->BroadcastNotification(0, {{"text", "for everyone"}});
  auto r = starter.wait_for([](const nlohmann::json& j) { return j["first"] >= 2; });
  other.wait_for([](const nlohmann::json& j) { return j["first"] >= 1; });
  anonymous.wait_for([](const nlohmann::json& j) { return j["first"] >= 1; });
  std::this_thread::sleep_for(200ms);
  r = starter.report();
  ASSERT_EQ(r["first"], 2) << r.dump();
  EXPECT_EQ(r["sample"][0],
            "{\"code\":3,\"from\":0,\"payload\":{\"id\":1,\"path\":\"public/1.2.zip\",\"status\":1}}\n");
  for (auto* b : {&other, &anonymous}) {
    auto o = b->report();
    ASSERT_EQ(o["first"], 1) << o.dump();
    EXPECT_EQ(nlohmann::json::parse(o["sample"][0].get<std::string>())["code"], 2);
  }
}

// A read check may wait on the metadata database: the broadcaster never runs one itself, and a check that
// hangs for one browser holds back nobody's broadcast call.
TEST(WebSocketService, ReadChecksRunOffTheBroadcastingThread) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::thread::id> check_threads;
  // Each check records its thread and then waits for the release. The limit of 5 s lets a check
  // end even if the release never comes. The hub is declared after the variables the check refers
  // to, so it is destroyed before them.
  Hub s({}, [&](std::uint64_t) {
    std::unique_lock l(m);
    check_threads.push_back(std::this_thread::get_id());
    cv.wait_for(l, 5s, [&] { return released; });
    return true;
  });
  Browsers b(s.server->server.port(), 3);
  ASSERT_EQ(b.line(), "ready");
  s.wait_subscribers(3);
  // The single push thread hangs in the first browser's check for dataset 7, so the later
  // broadcasts pile up in the push queue while these calls return.
  for (std::uint64_t id : {7, 8}) s.service->BroadcastDatasetStateChanged(id, 1);
  s.service->BroadcastDatasetMetadataChanged(7, {{"count", 5}});
  {
    // The lock can be taken although a check is waiting, because wait_for gives the mutex up.
    std::lock_guard l(m);
    EXPECT_FALSE(released);  // every call above returned while the checks wait
    for (auto id : check_threads) EXPECT_NE(id, std::this_thread::get_id());
    released = true;
  }
  cv.notify_all();
  // once the checks answer, every browser gets the three messages in the order they were broadcast
  auto r = b.wait_for([](const nlohmann::json& j) { return j["min"] == 3 && j["first"] == 3; });
  ASSERT_EQ(r["min"], 3) << r.dump();
  EXPECT_TRUE(r["same"]);
  EXPECT_EQ(r["sample"][0], "{\"code\":1,\"from\":0,\"payload\":{\"id\":7,\"state\":1}}\n");
  EXPECT_EQ(r["sample"][1], "{\"code\":1,\"from\":0,\"payload\":{\"id\":8,\"state\":1}}\n");
  EXPECT_EQ(nlohmann::json::parse(r["sample"][2].get<std::string>())["code"], 4);
  std::lock_guard l(m);
  // 3 browsers times datasets 7 and 8 make 6. The third broadcast is about 7 again; without the
  // kept answers there would be 9 checks.
  EXPECT_EQ(check_threads.size(), 6u);  // once per browser and dataset: the answers are reused
}

TEST(WebSocketService, QueuedStateOfOneDatasetIsReplacedOthersKept) {
  // Far above the 24 messages sent here, so a missing state is due to replacement and not to a
  // full queue.
  Hub s({.queue_limit = 1000, .error_log = {}, .warn_log = {}});
  Browsers b(s.server->server.port(), 1);
  ASSERT_EQ(b.line(), "ready");
  s.wait_subscribers(1);
  ASSERT_EQ(b.ask("stall"), "ok");
  // 20 of these make 5 MiB, meant to be more than the socket takes in while the browser is not
  // reading, so that later messages wait in the queue.
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 20; ++i) s.service->BroadcastNotification(0, big);  // fill the socket
  for (int state : {0, 1, 2}) s.service->BroadcastDatasetStateChanged(5, state);
  s.service->BroadcastDatasetStateChanged(6, 1);
  ASSERT_EQ(b.ask("resume"), "ok");
  // 20 notifications, one state of dataset 5 and one of dataset 6 make 22 when the three states
  // collapse.
  auto r = b.wait_for([](const nlohmann::json& j) { return j["first"] >= 22; });
  std::vector<std::string> states;
  for (auto& m : r["sample"]) {
    auto j = nlohmann::json::parse(m.get<std::string>());
    if (j["code"] == 1) states.push_back(j["payload"].dump());
  }
  // the queued states of dataset 5 collapse to the latest; dataset 6's stays
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), R"({"id":6,"state":1})");
  // Only the last state is counted. An earlier one is not ruled out, since a message that has left
  // the queue can no longer be replaced.
  EXPECT_EQ(std::count(states.begin(), states.end(), R"({"id":5,"state":2})"), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), R"({"id":6,"state":1})"), 1);
}

TEST(WebSocketService, PingsKeepAnsweringBrowsersAndDropSilentOnes) {
  // The default times scaled down, with three pings to each pong_wait, so that one late pong does
  // not end a connection.
  Settings st{.ping_period = 100ms,
              .pong_wait = 300ms,
              .write_wait = 200ms,
              .queue_limit = 256,
              .error_log = {},
              .warn_log = {}};
  {
    Hub s(st);
    Browsers b(s.server->server.port(), 2);
    ASSERT_EQ(b.line(), "ready");
    s.wait_subscribers(2);
    // More than three times pong_wait: had the pongs not moved the read deadline on, both
    // connections would have ended after 300 ms.
    std::this_thread::sleep_for(1s);  // several ping periods and read deadlines
    EXPECT_EQ(s.service->subscribers(), 2u);
    EXPECT_EQ(b.report()["closed"], 0);
  }
  {
    Hub s(st);
    // Without pongs the deadline set at the start runs out after 300 ms; the pending read fails,
    // and read_next unsubscribes the client and closes the connection.
    Browsers b(s.server->server.port(), 2, /*pong=*/false);
    ASSERT_EQ(b.line(), "ready");
    auto r = b.wait_for([](const nlohmann::json& j) { return j["closed"] == 2; });
    EXPECT_EQ(r["closed"], 2);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The browsers and the service see the end of a connection in separate processes, so the
    // service's count is polled on its own.
    while (s.service->subscribers() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.service->subscribers(), 0u);
  }
}

}  // namespace
}  // namespace manager::internal::services::websocket_service
