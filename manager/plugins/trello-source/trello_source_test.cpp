// trello-source run as the manager runs it, against a fake of the board service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/web_test_support.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "manager/plugins/trello-source/trello.hpp"

namespace trello_source {
namespace {

using service::Value;
using source_plugins::testing::chunk_sizes;
using source_plugins::testing::WebHarness;
using tools::http::testing::TestServer;
using namespace std::chrono_literals;

constexpr const char* kKey = "app-key-5f1c";
constexpr const char* kToken = "secret-token-9a7e";

// The service: the member's boards and a board's cards, whole lists only (a paging parameter fails the
// test); key and token checked; `mode` switches to a refusal, a broken answer or silence.
struct Fake {
  tools::http::Engine engine;
  std::mutex mu;
  std::vector<std::string> paths;  // raw path of each request
  std::string mode;                // "", "429", "malformed", "html", "silent"
  std::string cards = "[]";
  std::atomic<bool> release{false};
  Fake() {
    engine.no_route({[this](tools::http::Context& c) { serve(c); }});
  }
  ~Fake() { release = true; }
  void serve(tools::http::Context& c) {
    std::string m, answer;
    {
      std::lock_guard l(mu);
      paths.push_back(c.request().raw_path);
      m = mode;
      answer = cards;
    }
    for (const auto& [k, v] : c.request().query())
      if (k != "key" && k != "token") ADD_FAILURE() << "unexpected query parameter " << k;
    if (c.header("Accept") != "application/json") ADD_FAILURE() << "Accept: " << c.header("Accept");
    if (c.query("key") != kKey || c.query("token") != kToken) return c.data(401, "text/plain", "invalid key");
    if (m == "silent") {
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      return c.data(200, "application/json", "[]");
    }
    if (m == "429") return c.data(429, "text/plain", "slow down");
    if (m == "malformed") return c.data(200, "application/json", R"([{"id": "b1", )");
    if (m == "html") return c.data(200, "text/html", "<html>sign in</html>");
    const auto& p = c.request().raw_path;
    if (p == "/1/members/me/boards")
      return c.json_text(200, R"([{"id": "b1", "name": "Roadmap", "closed": false}, {"id": "b2", "name": "Ops"}])");
    if (p.starts_with("/1/boards/") && p.ends_with("/cards")) return c.json_text(200, answer);
    c.data(404, "text/plain", "not found");
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return paths;
  }
  void set_cards(std::string text) {
    std::lock_guard l(mu);
    cards = std::move(text);
  }
  void set(std::string m) {
    std::lock_guard l(mu);
    mode = std::move(m);
  }
};

const std::vector<service::FieldValue> kConnect = {{"key", kKey, {}}, {"token", kToken, {}}};

std::vector<service::FieldValue> board(const std::string& id) { return {{"id", id, {}}}; }

std::string many_cards(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(R"({{"id": "c{}", "idShort": {}}})", i, i);
  return out + "]";
}

struct Rig {
  Fake fake;
  TestServer ts{fake.engine};
  WebHarness h;
  ~Rig() { fake.release = true; }  // a silent answer lets the server stop
  explicit Rig(std::string timeout = "")
      : h("trello-source", {{kApiEnv, ts.url("")}, {source_plugins::kRequestTimeoutEnv, std::move(timeout)}}) {}
};

TEST(TrelloSource, SelfDescriptionColumnsAndMissingCredentials) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  auto info = s.h.call<service::MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Version, "1.0.1");
  EXPECT_EQ(info->Type, (std::vector<service::PluginType>{0, 1}));
  EXPECT_EQ(info->Handlers, (std::vector<service::PluginHandler>{0}));
  EXPECT_EQ(info->QueryView, 3);
  EXPECT_EQ(info->ConnectFields, (std::vector<service::FieldInfo>{
                                     source_plugins::FormField("key", "string", "Ключ", "Key"),
                                     source_plugins::FormField("token", "password", "Токен", "Token", true, true)}));
  ASSERT_EQ(info->Name.size(), 2u);

  auto cols = s.h.call<service::MsTransportGetColumnsResponse>("GetColumns",
                                                               service::MsTransportGetColumnsRequest{kConnect, {}});
  ASSERT_TRUE(cols) << cols.error().what();
  ASSERT_EQ(cols->Columns.size(), 18u);
  EXPECT_EQ(cols->Columns[0], (service::ColumnInfo{"ID", "col_0", "string", {}}));
  EXPECT_EQ(cols->Columns[9], (service::ColumnInfo{"Due", "col_9", "*time.Time", {}}));
  EXPECT_EQ(cols->Columns[17], (service::ColumnInfo{"ManualCoverAttachment", "col_17", "bool", {}}));

  // An empty key or token fails before any request.
  for (const auto& connect : std::vector<std::vector<service::FieldValue>>{
           {{"key", kKey, {}}, {"token", "", {}}}, {{"token", kToken, {}}}, {}}) {
    auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{connect});
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().what(), "Bad request, Invalid params");
    auto list = s.h.call<service::MsTransportDatasetListResponse>("DatasetList",
                                                                  service::MsTransportDatasetListRequest{connect, {}});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().what(), "Bad request, invalid params");
    auto c = s.h.call<service::MsTransportGetColumnsResponse>("GetColumns",
                                                              service::MsTransportGetColumnsRequest{connect, {}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().what(), "Bad request, invalid params");
    auto load = s.h.start(s.h.request(connect, board("b1"), {}, 100, "t"));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().what(), "Bad request, invalid params");
  }
  EXPECT_TRUE(s.fake.seen().empty());
}

TEST(TrelloSource, BoardsAreTheDatasets) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  ASSERT_TRUE(s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{kConnect}));
  auto list = s.h.call<service::MsTransportDatasetListResponse>("DatasetList",
                                                                service::MsTransportDatasetListRequest{kConnect, {}});
  ASSERT_TRUE(list) << list.error().what();
  EXPECT_EQ(list->Total, 2);
  EXPECT_EQ(list->Rows, (std::vector<service::ResultDatasetList>{{"b1", "Roadmap", false}, {"b2", "Ops", false}}));
  // A board has no further level: no request.
  const auto before = s.fake.seen().size();
  auto inner = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, board("b1")});
  ASSERT_TRUE(inner) << inner.error().what();
  EXPECT_TRUE(inner->Rows.empty());
  EXPECT_EQ(inner->Total, 0);
  EXPECT_EQ(s.fake.seen().size(), before);
}

TEST(TrelloSource, CardsBecomeRows) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  // Keys in any case fill their columns; the excluded keys and keys outside the table never reach a row;
  // a null due is an entry, an absent one none.
  s.fake.set_cards(R"([
    {"ID": "c1", "IDSHORT": 7, "name": "first", "Pos": 16384.5, "due": null, "dueComplete": false,
     "badges": {"votes": 1}, "Cover": {"color": "red"}, "descData": {}, "idMembersVoted": ["m"], "labels": ["x"],
     "shortUrl": "https://t/c1", "idBoard": "b1"},
    {"id": "c2", "desc": "second", "closed": true}
  ])");
  auto cols = CardColumns();
  auto st = s.h.start(s.h.request(kConnect, board("a/../b"), cols, 1000, "rows"));
  ASSERT_TRUE(st) << st.error().what();
  auto got = s.h.until_end("rows");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Complete);
  const std::vector<service::DataItem> want = {
      {{"col_0", Value("c1")},
       {"col_1", Value(7.0)},
       {"col_2", Value("first")},
       {"col_3", Value(16384.5)},
       {"col_9", Value()},
       {"col_10", Value(false)},
       {"col_6", Value("https://t/c1")},
       {"col_14", Value("b1")}},
      {{"col_0", Value("c2")}, {"col_8", Value("second")}, {"col_11", Value(true)}},
  };
  EXPECT_EQ(got[0].Rows, want);
  // The board id is one path segment whatever it holds.
  EXPECT_EQ(s.fake.seen().back(), "/1/boards/a%2F..%2Fb/cards");

  struct Case {
    int cards;
    int64_t limit;
    std::vector<std::size_t> want;
  };
  for (const auto& c : std::vector<Case>{{250, 100, {100, 100, 50}}, {100, 100, {100, 0}}, {0, 100, {0}}}) {
    s.fake.set_cards(many_cards(c.cards));
    const std::string token = "n" + std::to_string(c.cards);
    ASSERT_TRUE(s.h.start(s.h.request(kConnect, board("b1"), cols, c.limit, token)));
    auto chunks = s.h.until_end(token);
    EXPECT_EQ(chunk_sizes(chunks), c.want) << c.cards;
    EXPECT_TRUE(!chunks.empty() && chunks.back().Complete);
  }
}

// A refused, broken or non-JSON answer is an error in every call (never an empty list), and no error text
// or log line carries the key or the token.
TEST(TrelloSource, RefusedAnswersAreErrors) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  struct Case {
    std::string mode;
    std::vector<service::FieldValue> connect;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {{"key", kKey, {}}, {"token", "revoked", {}}}, "Bad request, 401 Unauthorized"},
      {"429", kConnect, "Bad request, 429 Too Many Requests"},
      {"html", kConnect, "Bad request, 200 OK, the answer is not JSON"},
      {"malformed", kConnect, "decode answer: not valid JSON"},
  };
  for (const auto& c : cases) {
    s.fake.set(c.mode);
    auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{c.connect});
    ASSERT_FALSE(check) << c.mode;
    EXPECT_EQ(check.error().what(), c.want);
    auto list = s.h.call<service::MsTransportDatasetListResponse>(
        "DatasetList", service::MsTransportDatasetListRequest{c.connect, {}});
    ASSERT_FALSE(list) << c.mode;
    EXPECT_EQ(list.error().what(), c.want);
    auto load = s.h.start(s.h.request(c.connect, board("b1"), CardColumns(), 100, "refused-" + c.mode));
    ASSERT_FALSE(load) << c.mode;
    EXPECT_EQ(load.error().what(), c.want);
  }
  EXPECT_TRUE(s.h.chunks("refused-").empty());
  const auto log = s.h.plugin().log();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

TEST(TrelloSource, SilentServiceEndsAtTheBound) {
  Rig s("1s");
  ASSERT_TRUE(s.h.ok());
  s.fake.set("silent");
  auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{kConnect});
  ASSERT_FALSE(check);
  auto load = s.h.start(s.h.request(kConnect, board("b1"), CardColumns(), 100, "silent"));
  ASSERT_FALSE(load);
  // The plug-in's own bound ended both (its text names the request), not the caller's.
  for (const auto& text : {check.error().what(), load.error().what()}) {
    EXPECT_NE(text.find("/1/"), std::string::npos) << text;  // the URL, without its query
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
  s.fake.release = true;
}

// A listing held in memory is refused past KV_PLUGIN_HTTP_MAX_ANSWER as it arrives, with a clear error.
TEST(TrelloSource, ListingBeyondItsBoundIsRefused) {
  Fake fake;
  TestServer ts{fake.engine};
  WebHarness h("trello-source", {{kApiEnv, ts.url("")}, {source_plugins::kMaxAnswerEnv, "2K"}});
  ASSERT_TRUE(h.ok());
  fake.set_cards(many_cards(200));
  auto load = h.start(h.request(kConnect, board("b1"), CardColumns(), 100, "too-large"));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().what(),
            "the answer of " + ts.url("/1/boards/b1/cards") + " is larger than 2048 bytes (KV_PLUGIN_HTTP_MAX_ANSWER)");
  EXPECT_TRUE(h.chunks("too-large").empty());
  fake.set_cards(many_cards(3));
  EXPECT_TRUE(h.start(h.request(kConnect, board("b1"), CardColumns(), 100, "small")));
}

}  // namespace
}  // namespace trello_source
