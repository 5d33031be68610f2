/*
 * Drives a hub over WebSocket connections: peers write contracts by hand, and the tests compare
 * the exact bytes other peers receive, the hub's rooms and index, and its log. The hub dispatches
 * one peer's messages in order, but messages of different peers have no order between them. The
 * tests therefore poll with eventually until a join or an index entry is visible before another
 * peer sends something that relies on it.
 */
#include "common/backend/tools/websocket/server/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/test_hub.hpp"

namespace tools::websocket::server {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::eventually;
using Clock = std::chrono::steady_clock;
using testing::Hub;

// A plain peer speaking the message layout by hand.
struct Peer {
  http::WebSocketConnectionPtr ws;
  static Peer open(const Hub& hub, std::string_view query = "") {
    auto r = client::Dial(hub.url(query), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    // A failed dial is recorded as a test failure and leaves ws null.
    return Peer{r ? *r : nullptr};
  }
  void send(const std::string& text) { ASSERT_TRUE(ws->write(http::WsMessageType::text, text)); }
  void send(int action, const std::string& event, const std::string& rest = "") {
    // rest is pasted in as it is, so it must begin with a comma: action 0, event news and rest
    // ,"payload":2 give {"action":0,"event":"news","payload":2} and a line feed.
    send(fmt::format(R"({{"action":{},"event":"{}"{}}})", action, event, rest) + "\n");
  }
  platform::Result<std::string> next(std::chrono::milliseconds wait = 3s) {
    // Turns a missing message into a timeout error, so a failing test does not hang.
    ws->set_read_deadline(Clock::now() + wait);
    auto m = ws->read();
    if (!m) return std::unexpected(m.error());
    return m->data;
  }
  // True when nothing arrives within the wait (the connection is unusable afterwards).
  bool silent(std::chrono::milliseconds wait = 200ms) {
    auto m = next(wait);
    // Only a timeout counts as silence; a connection closed by the hub gives another error and
    // fails the check.
    return !m && m.error().is<http::WsTimeout>();
  }
};

TEST(RoomServerDeathTest, MissingLoggerOrTimersStopsTheProcess) {
  // This style runs the child as a fresh process, which avoids forking while other threads may be
  // running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::TimerService timers;
  // Each of the two settings leaves out exactly one required member, so each check in the
  // constructor is reached by itself.
  EXPECT_DEATH((void)RoomServer(RoomServerSettings{.timers = &timers}), "is nil!");
  EXPECT_DEATH((void)RoomServer(RoomServerSettings{.logger = logging::new_logger()}), "is nil!");
}

TEST(RoomServer, RoomsJoinBroadcastAndLeave) {
  Hub hub;
  Peer a = Peer::open(hub), b = Peer::open(hub), sender = Peer::open(hub);
  a.send(2, "news");
  b.send(2, "news");
  sender.send(2, "news");
  // The three joins arrive on separate connections; a broadcast sent before all are handled would
  // miss a member.
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("news") == 3; }));

  // The payload travels verbatim (spacing and key order included); the sender gets nothing back.
  sender.send(0, "news", R"(,"payload":{"z": 1,  "a":[1.50, "x"]})");
  for (Peer* p : {&a, &b})
    EXPECT_EQ(p->next().value_or("?"), "{\"event\":\"news\",\"payload\":{\"z\": 1,  \"a\":[1.50, \"x\"]}}\n");
  // No payload: null.
  sender.send(0, "news");
  EXPECT_EQ(a.next().value_or("?"), "{\"event\":\"news\",\"payload\":null}\n");
  EXPECT_EQ(b.next().value_or("?"), "{\"event\":\"news\",\"payload\":null}\n");

  // Leaving twice, or a room that does not exist, changes nothing else.
  b.send(3, "news");
  b.send(3, "news");
  b.send(3, "nowhere");
  // Three members less b gives 2; the repeated leave and the one for the unknown room must not
  // lower the count further.
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("news") == 2; }));
  EXPECT_FALSE(hub.server->HasRoom("nowhere"));
  sender.send(0, "news", R"(,"payload":2)");
  EXPECT_EQ(a.next().value_or("?"), "{\"event\":\"news\",\"payload\":2}\n");
  // A timed-out read ends the use of a connection, so these checks wait until b and sender have
  // nothing more to read.
  EXPECT_TRUE(b.silent());
  EXPECT_TRUE(sender.silent());

  // A room emptied by disconnects stays and can be joined again.
  a.ws->close(1000);
  sender.ws->close(1000);
  // a and sender were the last two members; closing takes them out of the room without a leave
  // message.
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("news") == 0; }));
  EXPECT_TRUE(hub.server->HasRoom("news"));
  Peer c = Peer::open(hub), d = Peer::open(hub);
  c.send(2, "news");
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("news") == 1; }));
  // d never joined the room: a broadcast does not require membership.
  d.send(0, "news", R"(,"payload":"again")");
  EXPECT_EQ(c.next().value_or("?"), "{\"event\":\"news\",\"payload\":\"again\"}\n");
}

TEST(RoomServer, BroadcastToUnknownRoomIsLoggedAndTheLinkStays) {
  Hub hub;
  // A direct call returns the error; when a peer asks for the same broadcast, the text appears
  // only in the log.
  EXPECT_EQ(hub.server->Broadcast("ghost", Payload(), {}).error().what(), "event ghost does not exist");

  Peer p = Peer::open(hub), q = Peer::open(hub);
  p.send(0, "ghost", R"(,"payload":1)");
  ASSERT_TRUE(eventually([&] { return hub.logs->has(Level::Warn, "event ghost does not exist"); }));
  // The same peer keeps being served.
  p.send(2, "room");
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("room") == 1; }));
  q.send(0, "room", R"(,"payload":true)");
  EXPECT_EQ(p.next().value_or("?"), "{\"event\":\"room\",\"payload\":true}\n");
}

TEST(RoomServer, SendByIdentifiers) {
  Hub hub;
  Peer one = Peer::open(hub, "?id=1"), two = Peer::open(hub, "?id=2"), other = Peer::open(hub);
  ASSERT_TRUE(eventually([&] { return hub.server->ClientByID(1) && hub.server->ClientByID(2); }));
  // 99 stands between two known identifiers to show that a missing one does not stop the delivery
  // to 2.
  other.send(4, "notification", R"(,"clients_to_send":[1,99,2],"payload":{"n":5})");
  for (Peer* p : {&one, &two})
    EXPECT_EQ(p->next().value_or("?"), "{\"event\":\"notification\",\"payload\":{\"n\":5}}\n");
  EXPECT_TRUE(eventually([&] { return hub.logs->has(Level::Warn, "Client with id 99 not registered by id"); }));
  // The sender is not listed and gets no reply about 99 either.
  EXPECT_TRUE(other.silent());
}

TEST(RoomServer, ReusedIdentifierKeepsTheNewerConnectionIndexed) {
  Hub hub;
  Peer old_conn = Peer::open(hub, "?id=5");
  ASSERT_TRUE(eventually([&] { return hub.server->ClientByID(5) != nullptr; }));
  auto first = hub.server->ClientByID(5);
  Peer new_conn = Peer::open(hub, "?id=5");
  // The comparison with first shows that the entry was overwritten; a check for non-null would
  // already pass with the old connection.
  ASSERT_TRUE(eventually([&] { return hub.server->ClientByID(5) != first; }));
  auto second = hub.server->ClientByID(5);

  // The replaced connection leaves: the identifier still reaches the newer one.
  old_conn.ws->close(1000);
  ASSERT_TRUE(eventually([&] { return hub.logs->has(Level::Warn, "listenConnection: "); }));
  EXPECT_EQ(hub.server->ClientByID(5), second);
  hub.server->SendToClients({5}, "ping", Payload(nlohmann::json{{"k", 1}}));
  EXPECT_EQ(new_conn.next().value_or("?"), "{\"event\":\"ping\",\"payload\":{\"k\":1}}\n");

  new_conn.ws->close(1000);
  // This time the entry belongs to the connection that leaves, so it is erased.
  EXPECT_TRUE(eventually([&] { return hub.server->ClientByID(5) == nullptr; }));
}

TEST(RoomServer, BadInputFromPeers) {
  Hub hub;
  // An unknown action is logged and the connection keeps working.
  Peer p = Peer::open(hub);
  p.send(7, "x");
  p.send(2, "after");
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("after") == 1; }));
  // Needs no waiting: the unknown action was sent before the join on the same connection, and the
  // join has already been seen.
  EXPECT_TRUE(hub.logs->has(Level::Warn, "Got unknown action: 7"));

  // A message that does not decode ends the reader: the connection is dropped and leaves its rooms.
  struct Case {
    std::string text;
  } cases[] = {
      {"not json"}, {R"({"action":"0","event":"after"})"}, {R"({"action":4,"clients_to_send":[-1]})"}, {"[1]"}};
  // Each text fails at another step: invalid JSON, an action given as a string, a negative
  // identifier, and an array where an object is expected.
  for (auto& c : cases) {
    Peer bad = Peer::open(hub);
    bad.send(2, "after");
    // p is already in the room, so the bad peer makes 2; the later fall to 1 shows that it was
    // removed while p stayed.
    ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("after") == 2; })) << c.text;
    bad.send(c.text);
    auto r = bad.next();
    EXPECT_FALSE(r) << c.text;
    EXPECT_TRUE(eventually([&] { return hub.server->RoomSize("after") == 1; })) << c.text;
  }
  // At least one warning per case; a lower bound is used because reads that end for other reasons
  // log the same prefix.
  EXPECT_GE(hub.logs->count(Level::Warn, "listenConnection: "), 4u);
}

TEST(RoomServer, ServerHandlersRunInOrderAndAnAbortSkipsOnlyThatDelivery) {
  Hub hub;
  std::atomic<int> second_ran{0};
  ASSERT_TRUE(hub.server->On(
      "echo", {
                  [](const std::shared_ptr<WSContext>& c) {
                    nlohmann::json body;
                    ASSERT_TRUE(c->BindJSON(body));
                    if (body.value("boom", false)) throw std::runtime_error("handler blew up");
                    // The value is read from the context that WithValue returns, and Answer on
                    // that context still reaches the sender.
                    auto tagged = c->WithValue("tag", std::string("t1"));
                    auto* tag = tagged->Value("tag");
                    ASSERT_NE(tag, nullptr);
                    ASSERT_TRUE(tagged->Answer(
                        "echoed", nlohmann::json{{"got", body}, {"tag", std::any_cast<std::string>(*tag)}}));
                  },
                  [&](const std::shared_ptr<WSContext>&) { ++second_ran; },
              }));
  Peer p = Peer::open(hub);
  p.send(1, "echo", R"(,"payload":{"boom":true})");
  ASSERT_TRUE(eventually([&] { return hub.logs->has(Level::Error, "recovered websocket handler: handler blew up"); }));
  EXPECT_EQ(second_ran.load(), 0);

  p.send(1, "echo", R"(,"payload":{"v":1})");
  // got comes before tag because nlohmann's default object keeps its keys sorted.
  EXPECT_EQ(p.next().value_or("?"), "{\"event\":\"echoed\",\"payload\":{\"got\":{\"v\":1},\"tag\":\"t1\"}}\n");
  // The answer is sent from the first handler, so the second may not have run yet when it arrives.
  EXPECT_TRUE(eventually([&] { return second_ran.load() == 1; }));

  p.send(1, "unknown");
  EXPECT_TRUE(eventually(
      [&] { return hub.logs->has(Level::Warn, "Server got event unknown, but handler for it not registered"); }));
}

TEST(RoomServer, PingsKeepAnsweringPeersAndDropSilentOnes) {
  RoomServerSettings s;
  // With 150 ms of pong wait and a ping every 40 ms, about three pings fit into one wait, so one
  // late pong does not drop the live peer.
  s.ping_period = 40ms;
  s.pong_wait = 150ms;
  Hub hub(s);
  // A peer that reads answers pings (the connection does that while a read waits); one that keeps sending
  // but never reads answers none.
  Peer live = Peer::open(hub), mute = Peer::open(hub);
  live.send(2, "r");
  mute.send(2, "r");
  ASSERT_TRUE(eventually([&] { return hub.server->RoomSize("r") == 2; }));
  // Pings are answered only while a read waits, hence the thread. Its 900 ms outlast the roughly
  // 150 ms until mute is dropped plus the 400 ms of sleep below.
  std::thread reader([&] { EXPECT_TRUE(live.silent(900ms)); });
  // These messages must not extend the deadline, which only pongs move. Results are ignored
  // because the hub may close the link at any moment, and joining again does not change the room's
  // size.
  for (int i = 0; i < 3; ++i) (void)mute.ws->write(http::WsMessageType::text, R"({"action":2,"event":"r"})");
  EXPECT_TRUE(eventually([&] { return hub.server->RoomSize("r") == 1; }, 3s));
  EXPECT_TRUE(hub.logs->has(Level::Warn, "listenConnection: i/o timeout"));
  std::this_thread::sleep_for(400ms);  // well past two more pong waits
  // The live peer is still a member, so its pongs did move its deadline; without them it would
  // have been dropped like mute.
  EXPECT_EQ(hub.server->RoomSize("r"), 1u);
  EXPECT_TRUE(hub.logs->has(Level::Debug, "Got pong!"));
  // Must come before the end of the scope: destroying a thread that was not joined terminates the
  // process, and the reader still uses live.
  reader.join();
}

}  // namespace
}  // namespace tools::websocket::server
