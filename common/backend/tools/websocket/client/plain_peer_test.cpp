// Black-box checks against a plain WebSocket implementation: Node.js with the npm package "ws", installed
// on first use into node-ws/ below the test's working folder. A missing node or npm fails the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/testing/node_ws.hpp"
#include "common/backend/tools/websocket/client/client.hpp"
#include "common/backend/tools/websocket/server/test_hub.hpp"

namespace tools::websocket::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Hub;
namespace fs = std::filesystem;

// The Node peer, one script with two roles chosen by its first argument, which prints a line for
// each thing it sees. NodeProcess runs it and collects those lines, and the tests compare them
// with what the C++ side observed. As "client" it joins a room on the test hub and sends the event
// it gets back to identifier 42; otherwise it is a server that drops its first connection to force
// a reconnect. A timer ends the script with code 3 after 15 s, so waiting for it is bounded.
constexpr const char* kScript = R"JS(
const WebSocket = require('ws');
const mode = process.argv[2];
setTimeout(() => { console.log('timeout'); process.exit(3); }, 15000);
if (mode === 'client') {
  // Joins "room"; on the first room event sends it back to identifier 42 and stays a while answering pings.
  const ws = new WebSocket(process.argv[3]);
  ws.on('open', () => { ws.send('{"action":2,"event":"room"}\n'); console.log('joined'); });
  ws.on('message', (data) => {
    const text = data.toString();
    console.log('got ' + JSON.stringify(text));
    const ev = JSON.parse(text);
    ws.send(JSON.stringify({action: 4, event: 'direct', clients_to_send: [42], payload: {from: 'node', echo: ev.payload}}) + '\n');
    setTimeout(() => ws.close(1000), 700);
  });
  ws.on('close', (code) => { console.log('closed ' + code); process.exit(0); });
  ws.on('error', (e) => { console.log('error ' + e.message); process.exit(2); });
} else {
  // A server: answers each join with the room's event, closes the first connection with 4001.
  const wss = new WebSocket.Server({host: '127.0.0.1', port: 0});
  let n = 0;
  wss.on('listening', () => console.log('port ' + wss.address().port));
  wss.on('connection', (ws, req) => {
    n++;
    const nth = n;
    console.log('conn ' + nth + ' ' + (req.headers['module-name'] || ''));
    ws.on('message', (data) => {
      const c = JSON.parse(data.toString());
      console.log('contract ' + JSON.stringify(c));
      if (c.action === 2) ws.send(JSON.stringify({event: c.event, payload: {k: nth}}) + '\n');
      if (nth === 1) setTimeout(() => ws.close(4001, 'bye'), 50);
      else setTimeout(() => process.exit(0), 100);
    });
  });
}
)JS";

// Installs ws@8 once and writes the script; the path of the script.
fs::path prepare() { return ::tools::testing::node_ws_script(fs::current_path() / "node-ws", "peer.js", kScript); }

// Runs node with the script; lines of its standard output arrive while it runs.
struct NodeProcess {
  // The pipe to node; null once wait has closed it.
  FILE* out = nullptr;
  // Guards lines, which the reader thread appends to while the test reads.
  std::mutex m;
  std::vector<std::string> lines;
  std::thread reader;
  explicit NodeProcess(const std::string& args) {
    // Goes through the shell, hence the quotes around the path. Standard error joins the same
    // pipe, so Node's own error messages show up in all().
    std::string cmd = "node '" + prepare().string() + "' " + args + " 2>&1";
    out = popen(cmd.c_str(), "r");
    EXPECT_NE(out, nullptr);
    reader = std::thread([this] {
      char buf[4096];
      // Ends when node exits and the pipe reaches its end. A line longer than the buffer would
      // arrive as several entries.
      while (out && fgets(buf, sizeof buf, out)) {
        std::lock_guard l(m);
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        lines.push_back(s);
      }
    });
  }
  ~NodeProcess() { wait(); }
  // Joins the reader before closing the pipe it reads from. Returns the status from pclose, which
  // is 0 only if node exited with code 0; a second call, such as the destructor's, finds no pipe
  // and returns -1.
  int wait() {
    if (reader.joinable()) reader.join();
    int rc = out ? pclose(out) : -1;
    out = nullptr;
    return rc;
  }
  // The first line that begins with the prefix, as a copy, because the vector may grow once the
  // lock is released. rfind with position 0 tests the start of the line only.
  std::optional<std::string> line_starting(const std::string& prefix) {
    std::lock_guard l(m);
    for (auto& s : lines)
      if (s.rfind(prefix, 0) == 0) return s;
    return std::nullopt;
  }
  std::string all() {
    std::lock_guard l(m);
    std::string s;
    for (auto& x : lines) s += x + "\n";
    return s;
  }
};

TEST(PlainPeer, NodeClientAgainstTheRoomServer) {
  ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "node is required";
  server::RoomServerSettings s;
  // Short enough that the 700 ms the script stays connected span several pings and more than one
  // pong wait; a peer that did not answer would be dropped before its own close.
  s.ping_period = 50ms;
  s.pong_wait = 200ms;
  Hub hub(s);
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  ClientExecutors executors;
  ClientSettings cs;
  cs.logger = hub.logger;
  cs.executors = &executors;
  // The id in the URL is the 42 that the script names in clients_to_send.
  auto me = Client::NewClient(ctx, hub.url("?id=42"), {}, cs);
  ASSERT_TRUE(me);
  std::mutex m;
  std::vector<std::string> direct;
  ASSERT_TRUE(me->On("direct", {[&](const std::shared_ptr<WSContext>& c) {
                       std::lock_guard l(m);
                       direct.push_back(c->Body());
                     }}));

  NodeProcess node("client " + hub.url());
  // The event must not be emitted before node is in the room, or node would never receive it.
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("room") == 1; }, 10s)) << node.all();
  ASSERT_TRUE(me->Emit("room", nlohmann::json{{"x", 1}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return !direct.empty();
  }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(nlohmann::json::parse(direct[0]), nlohmann::json::parse(R"({"from":"node","echo":{"x":1}})"));
  }
  // Node stays 700 ms more (over three pong waits) answering pings, then closes normally.
  EXPECT_EQ(node.wait(), 0) << node.all();
  // The script logs the raw text, which shows that the server ends the JSON with a newline.
  EXPECT_EQ(node.line_starting("got ").value_or(""), R"(got "{\"event\":\"room\",\"payload\":{\"x\":1}}\n")");
  EXPECT_EQ(node.line_starting("closed ").value_or(""), "closed 1000") << node.all();
  // Polled, because the server may notice the close a little after node has exited.
  EXPECT_TRUE(eventually([&] { return hub.server->RoomSize("room") == 0; }));
  cancel();
  me->Disconnect();
}

TEST(PlainPeer, ClientAgainstANodeServer) {
  ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "node is required";
  NodeProcess node("server");
  // The script listens on port 0 and prints the port it was given, so nothing can be dialed before
  // this line appears.
  ASSERT_TRUE(eventually([&] { return node.line_starting("port ").has_value(); }, 10s)) << node.all();
  // Skips the five characters of "port ".
  std::string port = node.line_starting("port ")->substr(5);

  auto [logger, logs] = testing::captured_logger();
  ClientExecutors executors;
  ClientSettings cs;
  cs.logger = logger;
  cs.executors = &executors;
  // Replaces the backoff's wait with 20 ms and silences its output, so the reconnect happens well
  // inside the test's waits.
  cs.configure_backoff = [](backoff::SigmoidBackoff& b) {
    b.print = [](const std::string&) {};
    b.sleep = [](const platform::Ctx& ctx, std::chrono::seconds) { return ctx.sleep_for(20ms); };
  };
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  auto c = Client::NewClient(ctx, "ws://127.0.0.1:" + port + "/any?x=1", {{"Module-Name", "notifications"}}, cs);
  ASSERT_TRUE(c);
  std::mutex m;
  std::vector<std::string> got;
  auto handler = [&](const std::shared_ptr<WSContext>& w) {
    std::lock_guard l(m);
    got.push_back(w->Body());
  };
  // Registering the handler also sends the join that the script answers; it is the contract line
  // checked at the end.
  ASSERT_TRUE(c->On("x", {handler}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return got.size() == 1;
  }));
  // The server closes with 4001: the client reconnects with the same handshake headers; join again.
  ASSERT_TRUE(eventually([&] { return c->Reconnects() == 1; })) << node.all();
  // The script answers only messages it receives, so the second connection needs a join of its
  // own.
  ASSERT_TRUE(c->On("x", {handler}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return got.size() == 2;
  }));
  // The script exits with 0 about 100 ms after the first message on the second connection.
  EXPECT_EQ(node.wait(), 0) << node.all();
  {
    std::lock_guard l(m);
    // The payload carries the connection's number, so the two bodies show that one event came over
    // each connection.
    EXPECT_EQ(got[0], R"({"k":1})");
    EXPECT_EQ(got[1], R"({"k":2})");
  }
  // Node lowercases header names but keeps values; the value on the second connection shows that
  // the reconnect sent the header again.
  EXPECT_EQ(node.line_starting("conn 2").value_or(""), "conn 2 notifications") << node.all();
  EXPECT_EQ(node.line_starting("contract ").value_or(""), R"(contract {"action":2,"event":"x"})");
  cancel();
  c->Disconnect();
}

}  // namespace
}  // namespace tools::websocket::client
