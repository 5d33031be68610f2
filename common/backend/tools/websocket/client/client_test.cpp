/*
 * Runs real clients against a room server on loopback and checks their sends, handlers, reconnects
 * and shutdown. Fixture supplies the server, the executors and a shortened back-off, and Inbox
 * turns handler calls into values a test can wait for. Sends return before the server has acted on
 * them, so the tests poll the server's state with eventually before relying on a join or a leave.
 * Tests that end a client themselves cancel its context first and then call Disconnect.
 */
#include "common/backend/tools/websocket/client/client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>

#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/test_hub.hpp"

namespace tools::websocket::client {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::eventually;
using testing::Hub;

// Bodies received by a handler, in arrival order.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> bodies;
  // The handler keeps a bare pointer to this Inbox, which must outlive each call to it.
  ClientHandler handler() {
    return [this](const std::shared_ptr<WSContext>& c) {
      std::lock_guard l(m);
      bodies.push_back(c->Body());
      cv.notify_all();
    };
  }
  // Returns nullopt on timeout. Tests that expect a body use the long default; tests that expect
  // silence pass a short wait, since they always spend it in full.
  std::optional<std::string> next(std::chrono::milliseconds wait = 3s) {
    std::unique_lock l(m);
    if (!cv.wait_for(l, wait, [&] { return !bodies.empty(); })) return std::nullopt;
    auto b = bodies.front();
    bodies.pop_front();
    return b;
  }
};

// Members are destroyed in reverse order, so executors goes first and ends the read loops while
// the hub and the recorded waits they use still exist.
struct Fixture {
  Hub hub;
  std::vector<std::chrono::seconds> waits;  // the back-off delays asked for
  std::mutex waits_m;
  ClientExecutors executors;
  ClientSettings settings() {
    ClientSettings s;
    s.logger = hub.logger;
    s.executors = &executors;
    s.configure_backoff = [this](backoff::SigmoidBackoff& b) {
      b.print = [](const std::string&) {};
      // Records the delay asked for but sleeps only 20 ms. The result of sleep_for is passed on,
      // so an ended context still stops the retries.
      b.sleep = [this](const platform::Ctx& ctx, std::chrono::seconds d) {
        {
          std::lock_guard l(waits_m);
          waits.push_back(d);
        }
        return ctx.sleep_for(20ms);
      };
    };
    return s;
  }
  std::shared_ptr<Client> open(const platform::Ctx& ctx, std::string_view query = "") {
    auto c = Client::NewClient(ctx, hub.url(query), {{"Module-Name", "notifications"}}, settings());
    EXPECT_NE(c, nullptr);
    return c;
  }
};

TEST(WebSocketClient, UnreachableServerYieldsNoClientAndOneWarning) {
  auto [logger, logs] = testing::captured_logger();
  ClientExecutors executors;
  ClientSettings s;
  s.logger = logger;
  s.executors = &executors;
  EXPECT_EQ(Client::NewClient(platform::Ctx(), "ws://127.0.0.1:1/ws", {}, s), nullptr);
  EXPECT_EQ(logs->count(Level::Warn, "Error connecting to Websocket Server:"), 1u);
  // An address with the wrong scheme fails in the same way. It comes after the count above, so its
  // own warning does not disturb the expected 1.
  EXPECT_EQ(Client::NewClient(platform::Ctx(), "http://127.0.0.1:1/ws", {}, s), nullptr);
}

TEST(WebSocketClient, EndingItsExecutorsEndsTheClientWithoutAReconnect) {
  Hub hub;
  auto executors = std::make_unique<ClientExecutors>();
  ClientSettings s;
  s.logger = hub.logger;
  s.executors = executors.get();
  auto c = Client::NewClient(platform::Ctx(), hub.url(""), {}, s);
  ASSERT_NE(c, nullptr);
  // Without this wait the later check for 0 could pass before the server had ever counted the
  // client.
  ASSERT_TRUE(eventually([&] { return hub.server->Served() == 1; }));
  executors.reset();  // returns once the read loop has ended and been joined
  EXPECT_TRUE(eventually([&] { return hub.server->Served() == 0; }));
  // The ended connection makes the read fail, which normally starts a reconnect; the stopped
  // context has to prevent it.
  EXPECT_EQ(c->Reconnects(), 0u);
}

TEST(WebSocketClientDeathTest, MissingLoggerOrExecutorsStopsTheProcess) {
  // This style runs the statement in a newly started process, because a plain fork would carry
  // over only the calling thread and not the executors' threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClientExecutors executors;
  EXPECT_DEATH((void)Client::NewClient(platform::Ctx(), "ws://127.0.0.1:1/ws", {}, {.executors = &executors}),
               "is nil!");
  EXPECT_DEATH((void)Client::NewClient(platform::Ctx(), "ws://127.0.0.1:1/ws", {}, {.logger = logging::new_logger()}),
               "is nil!");
}

TEST(WebSocketClient, OperationsAgainstTheRoomServer) {
  Fixture f;
  ASSERT_TRUE(f.hub.server->On("whoami", {[](const std::shared_ptr<server::WSContext>& c) {
                                 (void)c->Answer("me", Payload::Raw(R"({"asked":)" + c->Body() + "}"));
                               }}));
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  // Client a gets identifier 42 from the query, which SendToClientsByIDs uses below.
  auto a = f.open(ctx, "?id=42"), b = f.open(ctx);
  ASSERT_TRUE(a && b);
  Inbox chat, direct, me, replaced;
  ASSERT_TRUE(a->On("chat", {chat.handler()}));
  ASSERT_TRUE(a->On("direct", {direct.handler()}));
  ASSERT_TRUE(b->On("me", {me.handler()}));
  // On returns once the join is written. The Emit below travels on b's connection and could
  // otherwise reach the server before a's join.
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("chat") == 1 && f.hub.server->ClientByID(42); }));

  ASSERT_TRUE(b->Emit("chat", nlohmann::json{{"m", "hi"}}));
  EXPECT_EQ(chat.next().value_or("?"), R"({"m":"hi"})");
  ASSERT_TRUE(b->SendToClientsByIDs("direct", {42}, nlohmann::json(7)));
  EXPECT_EQ(direct.next().value_or("?"), "7");
  // The body {"q":1} is wrapped by the server's handler and comes back as the event me, for which
  // b registered above.
  ASSERT_TRUE(b->CallServer("whoami", nlohmann::json{{"q", 1}}));
  EXPECT_EQ(me.next().value_or("?"), R"({"asked":{"q":1}})");

  // On again replaces the handlers and joins again (the room still holds the connection once).
  ASSERT_TRUE(a->On("chat", {replaced.handler()}));
  ASSERT_TRUE(b->Emit("chat", nlohmann::json(1)));
  EXPECT_EQ(replaced.next().value_or("?"), "1");
  // A short silence on the old Inbox shows that the first handler was replaced, not joined by the
  // second.
  EXPECT_FALSE(chat.next(100ms));
  EXPECT_EQ(f.hub.server->RoomSize("chat"), 1u);

  // Unbind leaves the room; an event without local handlers is logged and dropped.
  ASSERT_TRUE(a->Unbind("chat"));
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("chat") == 0; }));
  // Sending by identifier does not depend on the room, so the event still reaches a after it left,
  // and finds no handler there.
  ASSERT_TRUE(b->SendToClientsByIDs("chat", {42}, nlohmann::json(2)));
  EXPECT_TRUE(eventually([&] { return f.hub.logs->has(Level::Warn, "WS: i got not registered event - chat"); }));
  // Unbind of an event without handlers still sends the leave.
  ASSERT_TRUE(a->Unbind("direct"));
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("direct") == 0; }));

  // A value that cannot be encoded is an error and nothing goes out.
  ASSERT_TRUE(a->On("chat", {chat.handler()}));
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("chat") == 1; }));
  // The byte 0xff never occurs in valid UTF-8, so encoding the JSON string fails before anything
  // is written.
  EXPECT_FALSE(b->Emit("chat", nlohmann::json("bad \xff utf-8")));
  EXPECT_FALSE(chat.next(150ms));

  // Cancelled before the disconnects, or the read loops would answer the closed connections with
  // new ones.
  cancel();
  a->Disconnect();
  b->Disconnect();
}

TEST(WebSocketClient, ReconnectsAfterAServerRestart) {
  Fixture f;
  std::atomic<int> calls{0};
  ASSERT_TRUE(f.hub.server->On("count", {[&](const std::shared_ptr<server::WSContext>&) { ++calls; }}));
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  auto c = f.open(ctx);
  ASSERT_TRUE(c);
  Inbox room;
  ASSERT_TRUE(c->On("r", {room.handler()}));
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("r") == 1; }));

  f.hub.stop();
  // A logged failure proves that the client is inside reconnect and holds the lock the sender
  // below must wait for.
  ASSERT_TRUE(eventually([&] { return f.hub.logs->has(Level::Info, "WebSocketClient attemptReconnecting failed: "); }));
  // A send during the reconnect waits for it and goes out on the new connection.
  std::thread sender([&] { EXPECT_TRUE(c->CallServer("count", Payload())); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);
  // The same port again, because the client keeps dialling the URL it was created with.
  f.hub.start(f.hub.port);
  sender.join();
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(c->Reconnects(), 1u);
  EXPECT_TRUE(f.hub.logs->has(Level::Info, "WebSocketClient successfully reconnected"));
  {
    std::lock_guard l(f.waits_m);
    // One wait came before the attempt that failed and at least one more before the attempt that
    // succeeded.
    ASSERT_GE(f.waits.size(), 2u);
    EXPECT_EQ(f.waits[0], 1s);  // the sigmoid's first ten waits are one second each
  }

  // The new connection is in no room until On is called again.
  auto peer = Dial(f.hub.url(), {});
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->write(http::WsMessageType::text, R"({"action":0,"event":"r","payload":1})"));
  EXPECT_FALSE(room.next(150ms));
  ASSERT_TRUE(c->On("r", {room.handler()}));
  ASSERT_TRUE(eventually([&] { return f.hub.server->RoomSize("r") == 1; }));
  // Payload 2 differs from the earlier 1, so a late delivery of the first message could not pass
  // for this one.
  ASSERT_TRUE((*peer)->write(http::WsMessageType::text, R"({"action":0,"event":"r","payload":2})"));
  EXPECT_EQ(room.next().value_or("?"), "2");

  cancel();
  c->Disconnect();
}

TEST(WebSocketClient, DisconnectReconnectsUntilTheContextEnds) {
  Fixture f;
  auto [ctx, cancel] = platform::Ctx().with_cancel();
  auto c = f.open(ctx, "?id=3");
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return f.hub.server->ClientByID(3) != nullptr; }));

  c->Disconnect();
  // The context is still alive, so the read loop takes the closed connection for a failure and
  // connects again.
  ASSERT_TRUE(eventually([&] { return c->Reconnects() == 1; }));
  EXPECT_TRUE(eventually([&] { return f.hub.http_server->open_websockets() == 1; }));

  cancel();
  c->Disconnect();
  EXPECT_TRUE(eventually([&] { return f.hub.http_server->open_websockets() == 0; }));
  // Five times the shortened back-off of 20 ms, enough for an unwanted reconnect to show in the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->Reconnects(), 1u);
  // The ended reconnect has released the lock, so the send returns an error instead of waiting.
  EXPECT_FALSE(c->Emit("x", nlohmann::json(1)));
}

}  // namespace
}  // namespace tools::websocket::client
