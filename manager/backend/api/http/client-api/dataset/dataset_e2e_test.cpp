// The dataset routes on the running manager (`manager run --migrate` as a child process, the real
// postgres-source plug-in in its plug-ins folder, a fresh PostgreSQL database as the source), tried as a
// new user would, only through HTTP, the browser WebSocket and the broker: a local dataset loaded from a
// table into each cache store, a reload schedule that fires, a merged dataset, editing, locking, deleting,
// share-link visitors and the module routes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace {

namespace fs = std::filesystem;
namespace rmq = ::tools::rabbitmq;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

// Both managers of the two-manager test get this same key, because they work on one metadata
// database and each must be able to use the data-source fields the other stored.
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff0011223344556677";
// Handed to the manager through its environment and sent back by the tests as the Module-Token
// header, so both uses have to stay the same text.
constexpr const char* kModuleSecret = "module-secret-for-tests";
// Signs the admin in, confirms lock, unlock and delete, and is then searched for in the manager's
// output and log files. That last use needs a text that would not turn up there by chance.
constexpr const char* kAdminPassword = "pxt580";
// The towns rows have ids 1 to 57, and every expected count follows from this: a filter "id <= 10"
// leaves 10 rows and "id > 10" leaves 47.
constexpr int kSourceRows = 57;

// One HTTP answer. A status of 0 means that no answer came. The raw text is kept next to the
// parsed body because several routes answer with nothing at all, which is no JSON and can only be
// checked on the text.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// Messages of the test's own queue on an exchange, bound before anything is published.
class Tap {
 public:
  // Build a Tap before the request whose messages it should see: the broker only copies a message
  // to queues that are bound when it is published.
  Tap(const std::string& exchange, const std::string& key) {
    auto url = ::tools::testing::amqp_url();
    auto bc = rmq::Dial(url, ::tools::testing::unique_name("kvt_dataset_e2e"));
    EXPECT_TRUE(bc) << bc.error().what();
    conn_ = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
    auto ch = conn_->NewChannel();
    EXPECT_TRUE(ch);
    ch_ = *ch;
    // Declaring the exchange here lets the binding work whether or not the manager has declared it
    // yet. Kind and durability must agree with the manager's own declaration, since RabbitMQ
    // refuses a second declaration with other settings.
    EXPECT_TRUE(ch_->exchange_declare({.Name = exchange, .Kind = "topic", .Durable = true}));
    // The unique name keeps parallel runs apart; exclusive and auto-delete make the broker drop
    // the queue with this connection, so no test leaves messages behind for the next.
    auto q = ch_->queue_declare(
        {.Name = ::tools::testing::unique_name("kvt_dataset_e2e"), .AutoDelete = true, .Exclusive = true});
    EXPECT_TRUE(q);
    queue_ = q->Name;
    EXPECT_TRUE(ch_->queue_bind(queue_, key, exchange));
  }
  // Closing the connection is also what removes the exclusive queue.
  ~Tap() { conn_->Close(); }
  // The first message whose routing key and body satisfy pred, within the bound.
  std::optional<std::pair<std::string, json>> wait_for(const std::function<bool(const std::string&, const json&)>& pred,
                                                       std::chrono::seconds bound = 60s) {
    // Polls until a match or the deadline. Messages that do not match are taken off the queue as
    // well, so a later call cannot find them again; only seen() still shows them. Tests that look
    // for several messages must ask in order of arrival or search seen().
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      // The second argument acknowledges on delivery, so nothing is handed out twice.
      auto d = ch_->get(queue_, true);
      if (!d || !*d) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
      // ending the test, and it is still recorded for the failure text.
      auto body = json::parse((*d)->Body, nullptr, false);
      seen_.push_back((*d)->RoutingKey + " " + body.dump());
      // The routing key is passed along so that a predicate can test it first and look into the
      // body only for the kind of message it knows.
      if (pred((*d)->RoutingKey, body)) return std::make_pair((*d)->RoutingKey, body);
    }
    return std::nullopt;
  }
  // One line per message taken so far, routing key first. The merge test splits this text at the
  // line ends to find the audit records of the creations.
  std::string seen() const {
    std::string out;
    for (const auto& s : seen_) out += s + "\n";
    return out;
  }

 private:
  std::shared_ptr<rmq::Connection> conn_;
  // Spells the channel type as whatever NewChannel yields on success.
  decltype(std::declval<rmq::Connection&>().NewChannel())::value_type ch_;
  std::string queue_;
  std::vector<std::string> seen_;
};

// A browser on /api/v1/ws: every message it was sent, read as they come.
class Browser {
 public:
  // Signs in through the Authorization header. Open the connection before creating a dataset,
  // since the tests rely on receiving its very first state push. When dialling fails, conn_ stays
  // null and wait_for answers false at once instead of crashing.
  Browser(const std::string& url, const std::string& token) {
    auto c = ::tools::websocket::client::Dial(url, {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(c) << c.error().what();
    if (c) conn_ = *c;
  }
  // Code 1000 is the normal closure of the WebSocket protocol.
  ~Browser() {
    if (conn_) conn_->close(1000, "");
  }
  // Reads until pred holds for a message (true) or the bound passes (false).
  bool wait_for(const std::function<bool(const json&)>& pred, std::chrono::seconds bound = 60s) {
    if (!conn_) return false;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      // The deadline of the whole wait is set on the socket, so one blocking read cannot outlast
      // the bound.
      conn_->set_read_deadline(end);
      auto m = conn_->read();
      // A timeout and a lost connection both end the wait here with false.
      if (!m) return false;
      auto j = json::parse(m->data, nullptr, false);
      // Stored before the predicate is asked, so that predicates which look at states() or
      // messages already see the message just read.
      messages.push_back(j);
      if (pred(j)) return true;
    }
    return false;
  }
  // The states pushed for one dataset, in order.
  std::vector<int> states(std::uint64_t id) const {
    std::vector<int> out;
    for (const auto& m : messages) {
      // The code is compared first because only messages with code 1 are taken to have a state in
      // their payload. A first load gives 0 and then 1.
      if (m["code"] == 1 && m["payload"]["id"] == id) out.push_back(m["payload"]["state"].get<int>());
    }
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& m : messages) out += m.dump() + "\n";
    return out;
  }
  // Everything read so far, open to the tests because some conditions depend on several messages,
  // and the calculated-column test counts only from a remembered position onwards.
  std::vector<json> messages;

 private:
  ::tools::http::WebSocketConnectionPtr conn_;
};

// The manager on one cache store: "sqlite" (a file), "postgres" or "clickhouse" (a database of the test's
// own). The source database holds the table towns.
class DatasetsOnTheRunningManager : public ::testing::TestWithParam<std::string> {
 protected:
  // Prepares the plug-in folder, the cache store of the test parameter and the source table, and
  // only then starts the manager, which needs all of them in its settings. A failed ASSERT leaves
  // this method at that point, so the manager is then not started.
  void SetUp() override {
    const fs::path d = dir_.path();
    fs::create_directories(d / "plugins");
    const fs::path plugin = manager::cmd::testing::manager_binary().parent_path() / "postgres-source";
    // The plug-in is expected beside the manager's executable; a missing build shows up here
    // rather than as a failed data source later.
    ASSERT_TRUE(fs::exists(plugin)) << plugin;
    fs::copy_file(plugin, d / "plugins" / "postgres-source");
    cache_type_ = GetParam();
    if (cache_type_ == "sqlite") {
      // The file lies in the fixture's own folder, so the cached tables outlive a stop and restart
      // of the manager within one test.
      cache_dsn_ = (d / "cache.db").string();
    } else if (cache_type_ == "postgres") {
      // A database of its own per test, held by cache_db_ until the fixture goes.
      cache_db_ = std::make_unique<::tools::testing::PgDatabase>();
      cache_dsn_ = cache_db_->url();
    } else {
      ::tools::db::clickhouse::ChOptions o;
      o.url = ::tools::testing::clickhouse_url();
      auto admin = ::tools::db::clickhouse::ChClient::open(o);
      ASSERT_TRUE(admin) << admin.error().what();
      ch_admin_ = std::move(*admin);
      ch_name_ = ::tools::testing::unique_name("dataset_e2e");
      // The database has to exist before the manager starts, because the cache address below
      // already names it. The admin connection is kept for dropping it in TearDown.
      ASSERT_TRUE(ch_admin_->exec(::tools::platform::Ctx(), "CREATE DATABASE " + ch_name_));
      cache_dsn_ =
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_);
    }
    auto src = src_.connect();
    ASSERT_TRUE(src->exec(::tools::testing::test_ctx(),
                          "CREATE TABLE towns (id bigint, name text, amount double precision, founded timestamptz)"));
    // Row g has amount g * 1.5 and a time g hours after the start of 2024 in UTC; every fifth name
    // gets a quoted suffix. Row 5 is thus "town 5 'q'" with 7.5, which shows whether quotes
    // survive the way into the cache. The amounts are exact in binary, so the tests may compare
    // them for equality.
    ASSERT_TRUE(src->exec(::tools::testing::test_ctx(),
                          fmt::format("INSERT INTO towns SELECT g, 'town ' || g || CASE WHEN g % 5 = 0 THEN ' ''q''' "
                                      "ELSE '' END, g * 1.5, timestamptz '2024-01-01 00:00:00+00' + g * interval "
                                      "'1 hour' FROM generate_series(1, {}) g",
                                      kSourceRows)));
    // Called after the stores are ready and before the manager starts, the last moment at which
    // extra_env_ still has an effect.
    before_start();
    start_manager();
  }

  // Servers of the test's own that the manager must know of (their addresses go into extra_env_).
  virtual void before_start() {}
  // Merged over the standard settings when the manager's environment is first built; an entry with
  // the same name wins.
  std::map<std::string, std::string> extra_env_;

  // Serves the first start and a restart within a test. The restart keeps m_ with its folder and
  // databases, and both ways end with a new client, base address and sign-in, so a test need not
  // care which one ran.
  void start_manager() {
    if (m_) {
      ASSERT_TRUE(m_->start()) << output();
    } else {
      // The callback receives the manager's own folder, puts the plug-in there and returns the
      // settings. It reads the cache members and extra_env_, so those must be set by now.
      m_ = std::make_unique<manager::cmd::testing::SharedManager>(
          "datasets-e2e", [&](const fs::path& d) -> std::map<std::string, std::string> {
            fs::create_directories(d / "plugins");
            fs::copy_file(dir_.path() / "plugins" / "postgres-source", d / "plugins" / "postgres-source");
            std::map<std::string, std::string> env = {{"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", kKeyHex},
                                                      {"KESTROVANE_CORE_SHARED_SECRET_KEY", kModuleSecret},
                                                      {"KESTROVANE_CORE_CACHE_TYPE", cache_type_},
                                                      {"KESTROVANE_CORE_CACHE_DSN", cache_dsn_}};
            // Applied last, so that a derived fixture can replace a standard setting too.
            for (const auto& [k, v] : extra_env_) env[k] = v;
            return env;
          });
      ASSERT_TRUE(m_->ready()) << output();
    }
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 30s;
    // Redirects are not followed, so a status seen by a test is the manager's own answer and not
    // that of a page it points to.
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(m_->port());
    // On the first start token_ is still empty, and call() then sends no Authorization header with
    // the sign-in.
    auto login = call("POST", "/api/v1/auth/api/login", {{"username", "admin"}, {"password", kAdminPassword}});
    ASSERT_EQ(login.status, 200) << login.raw << output();
    token_ = login.body["access_token"].get<std::string>();
    // The admin's id is needed by the sharing and module routes, which name the user in the
    // request instead of taking it from a token.
    admin_ = login.body["row"]["id"].get<std::uint64_t>();
  }

  // The manager stops here; its metadata database goes with the fixture, after the connections of the tests.
  void TearDown() override {
    // The manager stops before the ClickHouse database is dropped, so that it is not working in a
    // database that disappears. Both results are ignored: cleaning up should not change the
    // verdict of the test.
    if (m_ && m_->ready()) (void)m_->stop();
    if (ch_admin_) (void)ch_admin_->exec(::tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  std::string output() { return m_ ? m_->output() : std::string(); }

  // A null body sends a request without content, anything else goes out as JSON. Pass as_admin =
  // false for visitors, modules and anonymous calls; otherwise the admin's token would travel with
  // their headers and the refusals would prove nothing.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr, Headers hs = {},
              bool as_admin = true) {
    if (as_admin && !token_.empty()) hs.add("Authorization", "Bearer " + token_);
    auto r = body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                            : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    if (!r) {
      // A transport error is recorded as a failure here, and the caller gets status 0, which no
      // expected status equals.
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // An empty or non-JSON answer becomes a discarded value without an exception; raw still holds
    // the text.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }

  std::uint64_t make_datasource() {
    // The fields are name and text pairs, so the port is sent as a string too. They point the
    // plug-in at the database that holds towns.
    json fields = json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                               {{"name", "port"}, {"value", std::to_string(::tools::testing::pg_port())}},
                               {{"name", "database"}, {"value", src_.name()}},
                               {{"name", "login"}, {"value", "postgres"}},
                               {{"name", "password"}, {"value", "postgres"}}});
    auto r =
        call("POST", "/api/v1/data-source",
             {{"name", ::tools::testing::unique_name("src")}, {"plugin_name", "postgres-source"}, {"fields", fields}});
    EXPECT_EQ(r.status, 200) << r.raw << output();
    // Gives 0 when the answer has no id, which the first test checks before going on.
    return r.body.value("id", std::uint64_t{0});
  }

  // Maps each column of the query (source_path) to a column of the cache table (path): id, name,
  // amount and founded become col_1 to col_4. Both number types have base type 1, text has 0 and
  // the time has 2. The cache queries and the calculated columns, which go on with col_5, depend
  // on these paths.
  static json town_columns() {
    return json::array(
        {{{"name", "id"}, {"field_type", "bigint"}, {"base_type", 1}, {"source_path", "id"}, {"path", "col_1"}},
         {{"name", "name"}, {"field_type", "text"}, {"base_type", 0}, {"source_path", "name"}, {"path", "col_2"}},
         {{"name", "amount"},
          {"field_type", "double precision"},
          {"base_type", 1},
          {"source_path", "amount"},
          {"path", "col_3"}},
         {{"name", "founded"},
          {"field_type", "timestamptz"},
          {"base_type", 2},
          {"source_path", "founded"},
          {"path", "col_4"}}});
  }

  // The column list is fixed, so whatever the query filters, it has to return id, name, amount and
  // founded.
  Answer create_local(std::uint64_t datasource, const std::string& name, const std::string& sql) {
    return call("POST", "/api/v1/dataset-local",
                {{"name", name},
                 {"comment", "from towns"},
                 {"datasource_id", datasource},
                 {"plugin_name", "postgres-source"},
                 {"fields", json::array({{{"name", "sql"}, {"value", sql}}})},
                 {"columns", town_columns()}});
  }

  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(m_->port()) + "/api/v1/ws"; }

  // The rows of a cache table as JSON texts in id order (col_1).
  std::vector<std::string> cache_rows(const std::string& table) {
    // Opens the cache store directly, past the manager, so that the result shows what is really
    // stored and not what the API reports.
    auto engine = ::cache_connector::CreateEngine(cache_type_, cache_dsn_, nullptr);
    EXPECT_TRUE(engine) << engine.error().what();
    // EXPECT only records the failure, so the explicit return is what keeps a failed engine from
    // being dereferenced.
    if (!engine) return {};
    auto rows = (*engine)->SafeQuery(::tools::testing::test_ctx(), "SELECT col_1, col_2, col_3, col_4 FROM " +
                                                                       (*engine)->Quote(table) + " ORDER BY col_1");
    (*engine)->Disconnect();
    EXPECT_TRUE(rows) << rows.error().what();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      json j;
      // Values are turned into JSON because the three stores are compared through one form.
      for (const auto& [k, v] : r) j[k] = ::cache_connector::common::value_to_json(v);
      out.push_back(j.dump());
    }
    return out;
  }
  // The number of rows of a cache table (-1 when it cannot be read).
  std::int64_t cache_count(const std::string& table) {
    auto engine = ::cache_connector::CreateEngine(cache_type_, cache_dsn_, nullptr);
    if (!engine) return -1;
    auto n = (*engine)->CollectionCount(::tools::testing::test_ctx(), table);
    (*engine)->Disconnect();
    // An empty table gives 0, so -1 stays distinct from every real count.
    return n ? static_cast<std::int64_t>(*n) : -1;
  }
  bool cache_has_table(const std::string& table) {
    auto engine = ::cache_connector::CreateEngine(cache_type_, cache_dsn_, nullptr);
    if (!engine) return false;
    auto n = (*engine)->CollectionCount(::tools::testing::test_ctx(), table);
    (*engine)->Disconnect();
    // A table counts as present when its rows can be counted, even if there are none. False can
    // also mean that the store did not open, which is why the delete test first asserts true for
    // the same table.
    return n.has_value();
  }

  // The source's rows in the same form: numbers as numbers, the time in UTC as the cache stores it.
  std::vector<json> source_rows() {
    auto c = src_.connect();
    // Ordered by id like cache_rows, so that both lists can be compared by position. The column
    // founded is not read.
    auto rs = c->query(::tools::testing::test_ctx(), "SELECT id, name, amount FROM towns ORDER BY id");
    EXPECT_TRUE(rs);
    std::vector<json> out;
    for (const auto& r : rs->rows) {
      out.push_back({{"id", *r.get<std::int64_t>("id")},
                     {"name", *r.get<std::string>("name")},
                     {"amount", *r.get<double>("amount")}});
    }
    return out;
  }

  // Loads a local dataset over towns and waits for the browser's state 1: its id.
  std::uint64_t loaded_dataset(Browser& browser, std::uint64_t datasource, const std::string& name,
                               const std::string& sql = "SELECT id, name, amount, founded FROM towns") {
    // The browser must have been connected before this request. The load runs after the answer,
    // and its end is seen only through the push.
    auto made = create_local(datasource, name, sql);
    EXPECT_EQ(made.status, 200) << made.raw << output();
    const auto id = made.body.value("id", std::uint64_t{0});
    // Matches the dataset's own id, so pushes of another dataset loading on the same connection
    // are read and stored but do not end the wait.
    EXPECT_TRUE(browser.wait_for([&](const json& m) {
      return m["code"] == 1 && m["payload"]["id"] == id && m["payload"]["state"] == 1;
    })) << browser.dump()
        << output();
    return id;
  }

  // Declared first and therefore destroyed last: members are destroyed in reverse order, and the
  // metadata database that comes with m_ must outlast what is declared after it.
  std::unique_ptr<manager::cmd::testing::SharedManager> m_;
  ::tools::testing::PgDatabase src_;
  ::tools::testing::TempDir dir_;
  // Also read by cache_rows, cache_count and cache_has_table, so the tests look into the very
  // store the manager was given.
  std::string cache_type_, cache_dsn_;
  std::unique_ptr<::tools::testing::PgDatabase> cache_db_;
  // Set only on ClickHouse; TearDown uses that to decide whether there is a database to drop.
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::string ch_name_;
  std::unique_ptr<::tools::http_client::Client> client_;
  std::string base_, token_;
  std::uint64_t admin_ = 0;
};

// Follows one dataset from its creation through the pushes, the broker event, the three read
// routes and the cache table itself. Broker queue and browser are opened first, so nothing sent
// during the load is missed.
TEST_P(DatasetsOnTheRunningManager, ALocalDatasetLoadsFromATableAndEveryViewAgrees) {
  Tap broker("notifications", "notifications.#");
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  ASSERT_NE(source, 0u);
  const std::string name = ::tools::testing::unique_name("towns");
  // The blanks around the name check that it is stored trimmed: the answer below must hold the
  // bare name.
  auto made = create_local(source, "  " + name + "  ", "SELECT id, name, amount, founded FROM towns");
  ASSERT_EQ(made.status, 200) << made.raw << output();
  const auto id = made.body["id"].get<std::uint64_t>();
  EXPECT_EQ(made.body["name"], name);
  EXPECT_EQ(made.body["datasource_id"], source);
  EXPECT_EQ(made.body["columns"].size(), 4u);

  // Looks through all messages so far for the dataset's row count, which is pushed under code 4
  // apart from the states under code 1.
  auto counted = [&] {
    return std::any_of(browser.messages.begin(), browser.messages.end(),
                       [&](const json& x) { return x["code"] == 4 && x["payload"]["id"] == id; });
  };
  // The predicate ignores the message it is given and judges the whole history, because the row
  // count and the final state may arrive in either order.
  ASSERT_TRUE(browser.wait_for([&](const json&) {
    const auto s = browser.states(id);
    return !s.empty() && s.back() == 1 && counted();
  })) << browser.dump()
      << output();
  const auto states = browser.states(id);
  // At least two states are needed for the next checks to mean a real change: the first push has
  // to be 0 (loading) and the last 1 (loaded).
  ASSERT_GE(states.size(), 2u) << browser.dump();
  EXPECT_EQ(states.front(), 0) << browser.dump();
  EXPECT_EQ(states.back(), 1) << browser.dump();
  for (const auto& m : browser.messages) {
    if (m["code"] == 4 && m["payload"]["id"] == id) {
      // Every pushed count must be the full one; a count taken halfway through the load would fail
      // here.
      EXPECT_EQ(m["payload"]["metadata"]["count"], kSourceRows) << m.dump();
    }
  }

  // The routing key is tested first, so the event fields are looked up only in messages of this
  // kind. Comparing the id together with the unique name rules out another manager's dataset on
  // the shared exchange.
  auto loaded = broker.wait_for([&](const std::string& key, const json& b) {
    return key == "notifications.dataset_loaded" && b["event_data"]["id"] == id && b["event_data"]["name"] == name;
  });
  ASSERT_TRUE(loaded) << broker.seen();
  EXPECT_EQ(loaded->second["event_data"]["name"], name);

  // GET, the list and the ping agree
  auto one = call("GET", "/api/v1/dataset/" + std::to_string(id));
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body["state"], 1);
  EXPECT_EQ(one.body["metadata"]["count"], kSourceRows);
  // The admin created the dataset; the module route in the merge test has to report the same level
  // 3 for the same user.
  EXPECT_EQ(one.body["access_right"], 3);
  EXPECT_EQ(one.body["datasource_type"], "postgres-source");
  // the data source record itself, without its owner or connection fields
  ASSERT_TRUE(one.body["datasource"].is_object()) << one.raw;
  EXPECT_EQ(one.body["datasource"]["id"], source);
  EXPECT_EQ(one.body["datasource"]["plugin_name"], "postgres-source");
  EXPECT_FALSE(one.body["datasource"].contains("fields")) << one.raw;
  auto list = call("GET", "/api/v1/dataset?include_ids=" + std::to_string(id));
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["rows"][0]["state"], 1);
  EXPECT_EQ(list.body["rows"][0]["metadata"]["count"], kSourceRows);
  // The second id belongs to no dataset. It has to be left out of the answer without an error,
  // hence the size of 1.
  auto ping = call("GET", "/api/v1/dataset/ping?ids=" + std::to_string(id) + "&ids=999999");
  ASSERT_EQ(ping.status, 200) << ping.raw;
  EXPECT_EQ(ping.body.size(), 1u);
  EXPECT_EQ(ping.body[std::to_string(id)]["state"], 1);

  // the cache table equals the source, row by row
  const std::string table = one.body["local"]["collection_name"];
  const auto cached = cache_rows(table);
  const auto expected = source_rows();
  // An ASSERT, because the loop below indexes both lists with one counter.
  ASSERT_EQ(cached.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto row = json::parse(cached[i]);
    SCOPED_TRACE(cached[i]);
    // Read as double on both sides, so the value is compared and not the number type that the
    // store returns.
    EXPECT_EQ(row["col_1"].get<double>(), expected[i]["id"].get<double>());
    EXPECT_EQ(row["col_2"], expected[i]["name"]);
    EXPECT_DOUBLE_EQ(row["col_3"].get<double>(), expected[i]["amount"].get<double>());
    // For the time only its presence is checked, as source_rows does not read that column.
    EXPECT_FALSE(row["col_4"].is_null());
  }
}

// Runs the suite once per store. The last argument turns the parameter into the test's name, so a
// failure shows its store by name instead of by index.
INSTANTIATE_TEST_SUITE_P(CacheStores, DatasetsOnTheRunningManager,
                         ::testing::Values("sqlite", "postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

using DatasetRoutesOnSqlite = DatasetsOnTheRunningManager;

// The suite name in TEST_P is an alias of the fixture above. GoogleTest registers tests under the
// name as written, so these form a suite of their own and run only on the store instantiated for
// it, not on all three.
TEST_P(DatasetRoutesOnSqlite, AScheduleWithSecondsFiresAndReadsBackInTheRequestsShape) {
  Tap broker("notifications", "notifications.#");
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  const std::string name = ::tools::testing::unique_name("scheduled");
  const auto id = loaded_dataset(browser, source, name);
  const std::string path = "/api/v1/dataset/" + std::to_string(id) + "/schedule-updates";

  const json schedule = {{"enabled", true},
                         {"start_from", {{"date", "2024-05-01"}, {"time", "01:00"}}},
                         {"interval", 0},
                         {"schedules", json::array({{{"cron_expression", "*/4 * * * * * *"}, {"cron_step", 1}}})},
                         {"timezone_offset_minutes", -180}};
  auto put = call("PUT", path, schedule);
  ASSERT_EQ(put.status, 200) << put.raw << output();
  // Success is answered with an empty body; the stored values have to be read back with GET.
  EXPECT_TRUE(put.raw.empty());
  auto got = call("GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["enabled"], true);
  EXPECT_EQ(got.body["start_from"], schedule["start_from"]);
  // The one value that does not come back as sent: an interval of 0 reads as null.
  EXPECT_TRUE(got.body["interval"].is_null());
  EXPECT_EQ(got.body["schedules"], schedule["schedules"]);
  EXPECT_EQ(got.body["timezone_offset_minutes"], -180);
  // Present only in the answer, and set because the schedule is enabled and has a fire ahead.
  ASSERT_TRUE(got.body["next_fire_time"].is_string()) << got.raw;

  // it fires: the reload's states are pushed, the broker hears of the update, the executions are counted
  const auto before = browser.states(id).size();
  ASSERT_TRUE(browser.wait_for(
      [&](const json&) {
        auto s = browser.states(id);
        // A reload pushes 0 and then 1, so two more states ending in 1 mean one finished reload:
        // with 2 states before, the wait ends at the earliest with 4.
        return s.size() >= before + 2 && s.back() == 1;
      },
      90s))
      << browser.dump() << output();
  auto updated = broker.wait_for([&](const std::string& key, const json& b) {
    // A reload is announced as dataset_updated and a first load as dataset_loaded, so the load at
    // the start of the test cannot satisfy this.
    return key == "notifications.dataset_updated" && b["event_data"]["id"] == id && b["event_data"]["name"] == name;
  });
  EXPECT_TRUE(updated) << broker.seen();
  auto meta = m_->db().connect();
  std::int64_t executions = 0;
  // Polled with a bound of its own, because the counter may be written later than the push and the
  // broker event. COALESCE makes a dataset without rows read as 0, and the cast gives the sum a
  // type that can be read as a 64-bit integer.
  for (auto end = std::chrono::steady_clock::now() + 30s; executions == 0 && std::chrono::steady_clock::now() < end;) {
    auto row =
        meta->query_row(::tools::testing::test_ctx(),
                        "SELECT COALESCE(SUM(number_of_executions), 0)::bigint AS n FROM view_dataset_update_schedule "
                        "WHERE dataset_id = ?",
                        {static_cast<std::int64_t>(id)});
    ASSERT_TRUE(row) << row.error().what();
    executions = *row->get<std::int64_t>("n");
    if (executions == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(executions, 1);

  // turned off, with nothing left to fire; the validation answers of the running manager
  ASSERT_EQ(call("PUT", path, {{"enabled", false}, {"interval", 0}, {"timezone_offset_minutes", 0}}).status, 200);
  got = call("GET", path);
  EXPECT_EQ(got.body["enabled"], false);
  // Left out of the request, the schedules come back as an empty list and not as null.
  EXPECT_EQ(got.body["schedules"], json::array());
  // A refused body and the key under which its error must be reported. Errors inside a list carry
  // the position, as in "schedules.0.cron_expression".
  struct Case {
    json body;
    std::string field;
  };
  // The limits are 315,360,000 seconds and 1,000,000 steps. 9,300,000,000 seconds would be 9.3e18
  // nanoseconds, more than the 9.22e18 that fit in signed 64 bits. 4,294,967,297 is 2^32 + 1,
  // which would pass as a valid 1 if it were cut to 32 bits. A minute of 61 does not exist.
  for (const auto& c : std::vector<Case>{
           {{{"enabled", true}, {"interval", -60}, {"timezone_offset_minutes", 0}}, "interval"},
           {{{"enabled", true},
             {"schedules", json::array({{{"cron_expression", "61 * * * *"}, {"cron_step", 1}}})},
             {"timezone_offset_minutes", 0}},
            "schedules.0.cron_expression"},
           {{{"enabled", true}, {"interval", 60}}, "timezone_offset_minutes"},
           // past the bounds: nanoseconds past 64 bits, a step past an int
           {{{"enabled", true}, {"interval", 9'300'000'000LL}, {"timezone_offset_minutes", 0}}, "interval"},
           {{{"enabled", true},
             {"schedules", json::array({{{"cron_expression", "* * * * * * *"}, {"cron_step", 4'294'967'297LL}}})},
             {"timezone_offset_minutes", 0}},
            "schedules.0.cron_step"}}) {
    auto a = call("PUT", path, c.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    // Checking the key as well as the status makes sure that the request was refused for the
    // intended reason.
    EXPECT_TRUE(a.body["errors"].contains(c.field)) << a.raw;
  }
  EXPECT_EQ(call("GET", path).body["enabled"], false);  // nothing of a refused request was stored
}

TEST_P(DatasetRoutesOnSqlite, MergeEditLockDeleteShareLinksAndModules) {
  // Bound before the datasets are made, because the creation records are looked up later in this
  // test.
  Tap audit(::tools::remote::logger::kLogsExchange, "logkeeper.#");
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  const std::string left_name = ::tools::testing::unique_name("left"),
                    right_name = ::tools::testing::unique_name("right"),
                    merged_name = ::tools::testing::unique_name("merged");
  const auto a = loaded_dataset(browser, source, left_name);
  // Only ids 1 to 10, so that left and right differ in size and the kind of join shows in the row
  // count.
  const auto b =
      loaded_dataset(browser, source, right_name, "SELECT id, name, amount, founded FROM towns WHERE id <= 10");
  auto left = call("GET", "/api/v1/dataset/" + std::to_string(a));
  auto right = call("GET", "/api/v1/dataset/" + std::to_string(b));
  // The merge request takes column ids as text, while the dataset answer gives numbers. The index
  // is the position in town_columns: 0 is id, 1 is name, 2 is amount.
  auto col = [](const json& d, int i) { return std::to_string(d["columns"][i]["id"].get<std::uint64_t>()); };

  // a merged dataset over the two
  auto merged =
      call("POST", "/api/v1/dataset-merge",
           {{"name", merged_name},
            {"comment", std::string(300, 'c')},
            {"join", json::array({{{"id", a},
                                   {"name", "left"},
                                   {"columns", json::array({{{"id", col(left.body, 0)}, {"name", "id"}},
                                                            {{"id", col(left.body, 1)}, {"name", "name"}}})}},
                                  {{"id", b},
                                   {"name", "right"},
                                   {"columns", json::array({{{"id", col(right.body, 2)}, {"name", "amount"}}})},
                                   {"join_type", "left"},
                                   {"join_table", std::to_string(a)},
                                   {"join_column", col(left.body, 0)},
                                   {"foreign_key", col(right.body, 0)}}})}});
  ASSERT_EQ(merged.status, 200) << merged.raw << output();
  // The record calls this type "joined", while its audit record says "merge", as checked further
  // down.
  EXPECT_EQ(merged.body["type"], "joined");
  const auto m = merged.body["id"].get<std::uint64_t>();
  // its first row count comes from the data query service: the join's rows (every row of the left table)
  json merged_count;
  // The count is not there yet when the merge is answered, so it is polled. A left join on id
  // keeps all 57 left rows, and the 10 right rows match one each, which gives 57; an inner join
  // would give 10.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    merged_count = call("GET", "/api/v1/dataset/" + std::to_string(m)).body["metadata"]["count"];
    if (merged_count == kSourceRows) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(merged_count, kSourceRows) << output();
  // A joined table without columns must be refused under its position in the list, here the first
  // entry.
  EXPECT_EQ(call("POST", "/api/v1/dataset-merge", {{"name", "x"}, {"join", json::array({{{"id", a}, {"name", "l"}}})}})
                .body["errors"]
                .contains("join.0.columns"),
            true);

  // edit: stored trimmed, answered under row, the audit record after the answer
  const std::string new_name = ::tools::testing::unique_name("renamed");
  auto edited =
      call("PUT", "/api/v1/dataset/" + std::to_string(a), {{"name", "  " + new_name + " "}, {"comment", "c2"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["row"]["name"], new_name);
  // Searches the whole text for the action and the new name, so the test does not depend on how
  // the record is nested. The unique name keeps records of other runs out.
  auto record = audit.wait_for([&](const std::string&, const json& body) {
    return body.dump().find("DatasetEdit") != std::string::npos && body.dump().find(new_name) != std::string::npos;
  });
  EXPECT_TRUE(record) << audit.seen();
  // the creations were audited before, each with its type
  const auto seen = audit.seen();
  // a local one names its data source last; the merge over datasets has none
  const std::string source_name = call("GET", "/api/v1/data-source/" + std::to_string(source)).body["row"]["name"];
  // Looks for one line that holds the action, the name and the type together. The quotes around
  // name and type demand a whole value, so a longer name that merely contains this one does not
  // match.
  auto created = [&](const std::string& name, const std::string& type, bool with_source) {
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("DatasetCreate") != std::string::npos && line.find("\"" + name + "\"") != std::string::npos &&
          line.find("\"" + type + "\"") != std::string::npos) {
        // Searching from this position onwards makes sure that the source's name follows its label
        // and is not some other value of the record.
        const auto at = line.find("datasource_name");
        EXPECT_EQ(at != std::string::npos, with_source) << line;
        if (with_source) {
          EXPECT_NE(line.find("\"" + source_name + "\"", at), std::string::npos) << line;
        }
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(created(left_name, "local", true)) << seen;
  EXPECT_TRUE(created(right_name, "local", true)) << seen;
  EXPECT_TRUE(created(merged_name, "merge", false)) << seen;

  // lock: deleting then needs the password; a wrong one changes nothing
  const std::string lock = "/api/v1/dataset/" + std::to_string(b) + "/lock";
  // json::object states outright that the body is an object. Bare braces around a single pair of
  // strings could also be read as a list of two strings.
  EXPECT_EQ(call("POST", lock, json::object({{"password", "wrong"}})).status, 400);
  ASSERT_EQ(call("POST", lock, json::object({{"password", kAdminPassword}})).status, 200);
  // A lock shows as a value in the record, and its absence as null.
  EXPECT_FALSE(call("GET", "/api/v1/dataset/" + std::to_string(b)).body["lock"].is_null());
  ASSERT_EQ(
      call("POST", "/api/v1/dataset/" + std::to_string(b) + "/unlock", json::object({{"password", kAdminPassword}}))
          .status,
      200);
  EXPECT_TRUE(call("GET", "/api/v1/dataset/" + std::to_string(b)).body["lock"].is_null());
  // Locked once more after the unlock check, because the delete at the end of the test needs a
  // locked dataset.
  ASSERT_EQ(call("POST", lock, json::object({{"password", kAdminPassword}})).status, 200);

  // a share-link visitor reads the link's dataset and changes nothing
  Headers module{{"Module-Name", "dashboard"}, {"Module-Token", kModuleSecret}};
  // The link covers only the first dataset and is made in the admin's name.
  auto link = call("POST", "/api/module/v1/sharing/user/" + std::to_string(admin_),
                   {{"space", 1}, {"source_id", 10}, {"datasets", {a}}}, module, false);
  ASSERT_EQ(link.status, 200) << link.raw;
  Headers visitor{{"Shared-Hash", link.body["hash"].get<std::string>()}};
  // The visitor sends nothing but the link's hash. Reading works with it, while the redirect and
  // each changing route below must answer 401.
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(a), nullptr, visitor, false).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/dataset", nullptr, visitor, false).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(a) + "/redirect", nullptr, visitor, false).status, 401);
  EXPECT_EQ(call("PUT", "/api/v1/dataset/" + std::to_string(a), {{"name", "visited"}}, visitor, false).status, 401);
  EXPECT_EQ(call("DELETE", "/api/v1/dataset?ids=" + std::to_string(a), nullptr, visitor, false).status, 401);
  EXPECT_EQ(call("POST", "/api/v1/dataset/" + std::to_string(a) + "/update-data", nullptr, visitor, false).status, 401);

  // the module routes: only with the module token; the data route runs the real queries as the named user
  EXPECT_EQ(call("GET", "/api/module/v1/dataset", nullptr, {}, false).status, 401);
  // Even the admin's own token does not open a module route.
  EXPECT_EQ(call("GET", "/api/module/v1/dataset", nullptr, {}, true).status, 401);
  auto mods = call("GET", "/api/module/v1/dataset?user_id=" + std::to_string(admin_) + "&ids=" + std::to_string(a),
                   nullptr, module, false);
  ASSERT_EQ(mods.status, 200) << mods.raw;
  ASSERT_EQ(mods.body.size(), 1u);
  EXPECT_EQ(mods.body[0]["access_right"], 3);
  // Answers are filed under the key of each entry. The third has no key and is filed under its
  // position, "2". Dataset id 0 is passed over without an entry, while an unknown id gets an entry
  // with an error text, so one bad entry does not fail the others.
  auto data = call("POST", "/api/module/v1/dataset/data",
                   {{"user_id", admin_},
                    {"data_options", json::array({{{"key", "sales"}, {"dataset_id", a}, {"method", "data"}},
                                                  {{"key", "stock"}, {"dataset_id", b}, {"method", "data"}},
                                                  {{"dataset_id", a}, {"method", "data"}},
                                                  {{"key", "none"}, {"dataset_id", 0}, {"method", "data"}},
                                                  {{"key", "missing"}, {"dataset_id", 987654}, {"method", "data"}}})}},
                   module, false);
  ASSERT_EQ(data.status, 200) << data.raw << output();
  EXPECT_TRUE(data.body.contains("sales") && data.body.contains("stock") && data.body.contains("2")) << data.raw;
  EXPECT_FALSE(data.body.contains("none")) << data.raw;
  EXPECT_EQ(data.body["sales"]["total"], kSourceRows) << data.raw;
  // The second dataset was loaded with ids 1 to 10 only.
  EXPECT_EQ(data.body["stock"]["total"], 10) << data.raw;
  ASSERT_TRUE(data.body.contains("missing")) << data.raw;
  EXPECT_TRUE(data.body["missing"]["error"].is_string()) << data.raw;

  // delete: the locked one needs the password; afterwards its cache tables are gone
  const std::string table_b = call("GET", "/api/v1/dataset/" + std::to_string(b)).body["local"]["collection_name"];
  ASSERT_TRUE(cache_has_table(table_b));
  // One locked and one unlocked dataset in a single request, with ids repeated in the query
  // string.
  const std::string del = "/api/v1/dataset?ids=" + std::to_string(b) + "&ids=" + std::to_string(m);
  EXPECT_EQ(call("DELETE", del + "&password=not-it").status, 400);
  // The wrong password has to stop the request before the locked dataset is touched.
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(b)).status, 200);
  auto gone = call("DELETE", del + "&password=" + kAdminPassword);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_TRUE(gone.raw.empty());
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(b)).status, 404);
  EXPECT_FALSE(cache_has_table(table_b));
  // the password never reaches a log
  EXPECT_EQ(output().find(kAdminPassword), std::string::npos);
  for (const char* file : {"manager.log", "system.log"}) {
    std::ifstream in(m_->dir() / file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("not-it"), std::string::npos) << file;
    EXPECT_EQ(text.find(kAdminPassword), std::string::npos) << file;
  }
}

// A manager stopped across a fire time and started again skips that fire (past its grace time, not counted)
// and fires the next one.
// Rows from a staging dataset and a query replacement, through the routes of the running manager: a preview
// changes nothing, an apply changes the rows and removes the staging dataset, an invalid query changes nothing.
TEST_P(DatasetRoutesOnSqlite, InsertOverrideAndQueryReplacementThroughTheRoutes) {
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  // Starts with 10 rows, so every later step changes the count visibly: 10, then 57 after the
  // insert, 5 after the override and 3 after the new query.
  const auto target = loaded_dataset(browser, source, ::tools::testing::unique_name("target"),
                                     "SELECT id, name, amount, founded FROM towns WHERE id <= 10");
  // A staging dataset is an internal local dataset, loaded like any other.
  auto staging = [&](const std::string& sql) -> std::uint64_t {
    auto made = call("POST", "/api/v1/dataset-local",
                     {{"name", ::tools::testing::unique_name("staging")},
                      {"datasource_id", source},
                      {"plugin_name", "postgres-source"},
                      {"internal", true},
                      {"fields", json::array({{{"name", "sql"}, {"value", sql}}})},
                      {"columns", town_columns()}});
    EXPECT_EQ(made.status, 200) << made.raw << output();
    const auto id = made.body.value("id", std::uint64_t{0});
    // Waits by asking for the state, so the helper needs no browser and works for each staging
    // dataset on its own.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (call("GET", "/api/v1/dataset/" + std::to_string(id)).body["state"] == 1) return id;
      std::this_thread::sleep_for(100ms);
    }
    // The lambda returns a value, which rules out an ASSERT here; the failure is recorded and the
    // id returned all the same.
    ADD_FAILURE() << "staging dataset " << id << " not loaded: " << output();
    return id;
  };
  const std::string at = "/api/v1/dataset/" + std::to_string(target);
  // Both helpers ask the manager afresh on each call, because an apply or a reload can change the
  // count and the table behind the dataset.
  auto count = [&] { return call("GET", at).body["metadata"]["count"]; };
  auto table = [&] { return call("GET", at).body["local"]["collection_name"].get<std::string>(); };

  // Exactly the rows the target lacks: 47 here and 10 there make up the 57 that preview and insert
  // must report.
  const auto rest = staging("SELECT id, name, amount, founded FROM towns WHERE id > 10");
  const json insert_body{{"internal_dataset_id", rest}, {"get_columns", true}};
  auto preview = call("POST", at + "/insert", insert_body);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  // The preview's total is that of the dataset as it would be after the insert, not the number of
  // staged rows.
  EXPECT_EQ(preview.body["total"], kSourceRows) << preview.raw;
  EXPECT_EQ(count(), 10);  // a preview changes nothing
  auto inserted = call("PUT", at + "/insert", insert_body);
  ASSERT_EQ(inserted.status, 200) << inserted.raw << output();
  EXPECT_EQ(count(), kSourceRows);
  // The record's count and the table itself are compared separately, so a count updated without
  // its rows would be noticed.
  EXPECT_EQ(cache_count(table()), kSourceRows);
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(rest)).status, 404);  // the staging dataset is gone
  EXPECT_NE(call("PUT", at + "/insert", insert_body).status, 200) << "a staging dataset is used up";

  const auto few = staging("SELECT id, name, amount, founded FROM towns WHERE id <= 5");
  const json override_body{{"internal_dataset_id", few}};
  ASSERT_EQ(call("POST", at + "/override", override_body).status, 200);
  // Still the count after the insert: the override preview has changed nothing.
  EXPECT_EQ(count(), kSourceRows);
  auto overridden = call("PUT", at + "/override", override_body);
  ASSERT_EQ(overridden.status, 200) << overridden.raw << output();
  // The 5 staged rows replace the 57; adding them would have given 62.
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(cache_count(table()), 5);

  // The query replacement: its preview, an invalid query refused with nothing changed, then the reload.
  const json replace{{"datasourceId", source},
                     {"sqlString", "SELECT id, name, amount, founded FROM towns WHERE id <= 3"}};
  auto sql_preview = call("POST", at + "/replace-sql/preview", replace);
  ASSERT_EQ(sql_preview.status, 200) << sql_preview.raw;
  EXPECT_EQ(sql_preview.body["total"], 3) << sql_preview.raw;
  EXPECT_EQ(sql_preview.body["columns"].size(), 4u) << sql_preview.raw;
  // Remembered to show that the refused query leaves even the table behind the dataset in place,
  // not only its row count.
  const std::string before = table();
  auto refused =
      call("PUT", at + "/replace-sql", {{"datasourceId", source}, {"sqlString", "SELECT nope FROM nowhere"}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(table(), before);
  EXPECT_EQ(count(), 5);
  auto replaced = call("PUT", at + "/replace-sql", replace);
  ASSERT_EQ(replaced.status, 200) << replaced.raw << output();
  json now;
  // The new query is loaded after the answer. State and count are awaited together, because state
  // 1 alone could still be that of the old table with its 5 rows.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    now = call("GET", at).body;
    if (now["state"] == 1 && now["metadata"]["count"] == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now["metadata"]["count"], 3) << now.dump() << output();
  // Uses the table name from the last answer, the one the expected count came with.
  EXPECT_EQ(cache_count(now["local"]["collection_name"].get<std::string>()), 3);
}

TEST_P(DatasetRoutesOnSqlite, AFireTimeMissedWhileStoppedIsSkippedAndTheNextFires) {
  Tap broker("notifications", "notifications.#");
  std::uint64_t id = 0;
  const std::string name = ::tools::testing::unique_name("missed");
  {
    // The inner scope closes the browser before the manager is stopped. The broker queue lives
    // outside it and goes on collecting while the manager is down.
    Browser browser(ws_url(), token_);
    id = loaded_dataset(browser, make_datasource(), name);
  }
  using Clock = std::chrono::system_clock;
  // Cut to whole seconds, because a cron entry cannot name anything finer.
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // Twenty seconds leave time to store the schedule and stop the manager; the thirty after that
  // are for the restart.
  const auto missed = now + 20s, next = now + 50s;
  // The second within the minute, as the first cron field expects it.
  auto sec = [](Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() % 60);
  };
  // Started at second 30, missed falls on 50 and next on (30 + 50) % 60 = 20, which gives "50,20 *
  // * * * * *".
  const std::string cron = fmt::format("{},{} * * * * * *", sec(missed), sec(next));
  const std::string path = "/api/v1/dataset/" + std::to_string(id) + "/schedule-updates";
  ASSERT_EQ(call("PUT", path,
                 {{"enabled", true},
                  {"schedules", json::array({{{"cron_expression", cron}, {"cron_step", 1}}})},
                  {"timezone_offset_minutes", 0}})
                .status,
            200);
  ASSERT_EQ(m_->stop(), 0) << output();
  // Guards the premise: had the manager still been running at the fire time, the rest would test
  // nothing.
  ASSERT_LT(Clock::now(), missed) << "the stop took too long for this schedule";
  // the fire time passes while no manager runs
  while (Clock::now() < missed + 3s) std::this_thread::sleep_for(100ms);
  // Signs in again too, so the calls below use a new token.
  start_manager();
  const auto restarted = Clock::now();
  // With at least five seconds left before the next fire, a load that makes up for the missed one
  // would show itself as too early.
  ASSERT_LT(restarted, next - 5s) << "the start took too long for this schedule";

  // Only reloads send this event, so the dataset's first load cannot be mistaken for a fire.
  auto updated = [&](std::chrono::seconds bound) {
    return broker.wait_for(
        [&](const std::string& key, const json& b) {
          return key == "notifications.dataset_updated" && b["event_data"]["id"] == id &&
                 b["event_data"]["name"] == name;
        },
        bound);
  };
  ASSERT_TRUE(updated(90s)) << broker.seen() << output();
  // The time of receipt is enough here: a notice cannot arrive before its load, so one received
  // before next would belong to the missed fire.
  EXPECT_GE(Clock::now(), next) << "a load ran before the next fire time: the missed one was caught up";
  ASSERT_EQ(call("PUT", path, {{"enabled", false}, {"interval", 0}, {"timezone_offset_minutes", 0}}).status, 200);
}

// Covers every test written under this alias, wherever it stands in the file.
INSTANTIATE_TEST_SUITE_P(Sqlite, DatasetRoutesOnSqlite, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// A reload of a dataset with two saved calculated columns: the calculated-column service recomputes them on
// the table that became current (datashaper found through a registry of the test's own).
class ReloadWithCalculatedColumns : public DatasetsOnTheRunningManager {
 protected:
  // The address has to be in extra_env_ before the base fixture starts the manager, which reads it
  // from its environment.
  void before_start() override {
    datashaper_ = std::make_unique<manager::internal::services::calculate_column_service::testing::RealDatashaper>();
    ASSERT_TRUE(datashaper_->up);
    extra_env_["KESTROVANE_CORE_DISCOVERY_ADDRESS"] = datashaper_->registry.address();
  }
  void TearDown() override {
    // The manager stops first, while the registry and datashaper it was pointed at are still
    // there; only then do they go.
    DatasetsOnTheRunningManager::TearDown();
    datashaper_.reset();
  }
  // Runs an insert and gives the id of the new row, or 0 after a recorded failure. The RETURNING
  // clause is added here, so the statement must not bring its own.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p) {
    auto row = meta_conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // A saved calculated column over one variable a reading column var.
  void add_saved(std::uint64_t dataset, const std::string& name, const std::string& path, const std::string& formula,
                 std::uint64_t var, std::int64_t order) {
    // The rows are written straight into the metadata database in the order of their references:
    // the calculation first, then its variable, then the column that points to the calculation,
    // and last the link from the dataset to that column.
    const auto calc = id_of(
        "INSERT INTO calculate_column (create_date, update_date, formula, save_result, error)"
        " VALUES (now(), now(), ?, true, '')",
        {formula});
    // Binds the name a, which both formulas use, to the column whose values it takes.
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "INSERT INTO calculate_column_variable (create_date, update_date, name,"
                                 " calculate_column_id, \"order\", aggregation_func, variable_column_id)"
                                 " VALUES (now(), now(), 'a', ?, 0, '', ?)",
                                 {calc, static_cast<std::int64_t>(var)}));
    // An ordinary column record apart from its calculate_id, which marks the values as computed.
    const auto col = id_of(
        "INSERT INTO \"column\" (create_date, update_date, name, field_type, base_type, path, source_path, \"order\","
        " calculate_id) VALUES (now(), now(), ?, 'float8', 1, ?, '', ?, ?)",
        {name, path, order, calc});
    // Without this link the column would exist but belong to no dataset.
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                                 {static_cast<std::int64_t>(dataset), col}));
  }

  std::unique_ptr<manager::internal::services::calculate_column_service::testing::RealDatashaper> datashaper_;
  std::unique_ptr<::tools::db::postgres::PgConn> meta_conn_;
};

TEST_P(ReloadWithCalculatedColumns, BothColumnsHoldTheirValuesInTheCurrentTableAndTheLastPushIsState1) {
  // Opened when the manager, and so its metadata database, exists. As a member of the derived
  // fixture it is destroyed before the base fixture's m_ that owns the database.
  meta_conn_ = m_->db().connect();
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  const auto id = loaded_dataset(browser, source, ::tools::testing::unique_name("calc"));
  auto before = call("GET", "/api/v1/dataset/" + std::to_string(id));
  std::uint64_t amount = 0;
  // The id is looked up by name, since the manager assigned it when the dataset was created.
  for (const auto& c : before.body["columns"]) {
    if (c["name"] == "amount") amount = c["id"];
  }
  ASSERT_NE(amount, 0u) << before.raw;
  add_saved(id, "plus", "col_5", "return a + 1", amount, 5);
  // slow enough per row that the reload below finds it running
  add_saved(id, "twice", "col_6", "s = 0\nfor i in range(400000):\n    s += i\nreturn a * 2 + 0 * s", amount, 6);
  // Brings the dataset's index in line with the last path added by hand, col_6.
  ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(), "UPDATE dataset SET column_index = 6 WHERE id = ?",
                               {static_cast<std::int64_t>(id)}));

  // Pushes of the first load lie before this position and are left out below; otherwise their
  // state 1 would pass for the end of the reload.
  const auto mark = browser.messages.size();
  // Like Browser::states, but counted from the mark.
  auto pushed = [&] {
    std::vector<int> out;
    for (std::size_t i = mark; i < browser.messages.size(); ++i) {
      const auto& m = browser.messages[i];
      if (m["code"] == 1 && m["payload"]["id"] == id) out.push_back(m["payload"]["state"].get<int>());
    }
    return out;
  };
  auto reload = call("POST", "/api/v1/dataset/" + std::to_string(id) + "/update-data");
  ASSERT_EQ(reload.status, 200) << reload.raw;
  EXPECT_EQ(reload.body, json::parse(R"({"status":1})"));
  // the load ends (its row count), then the computations take the state back to 0
  ASSERT_TRUE(browser.wait_for([&](const json&) {
    // Waits for a 0 that follows a 1. Pushes of 0, 1 and 0 fulfil this at the third: loading,
    // loaded, computing.
    const auto s = pushed();
    const auto one = std::find(s.begin(), s.end(), 1);
    return one != s.end() && std::find(one, s.end(), 0) != s.end();
  })) << browser.dump()
      << output();
  // a reload asked for while they run is refused by the guard: no load starts, the state stays 0
  ASSERT_EQ(call("POST", "/api/v1/dataset/" + std::to_string(id) + "/update-data").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/dataset/" + std::to_string(id)).body["state"], 0);
  ASSERT_TRUE(browser.wait_for(
      [&](const json&) {
        // The same pattern with a 1 at the end, as in 0, 1, 0, 1. The long bound allows for the
        // slow formula over 57 rows.
        const auto s = pushed();
        const auto one = std::find(s.begin(), s.end(), 1);
        return one != s.end() && std::find(one, s.end(), 0) != s.end() && s.back() == 1;
      },
      180s))
      << browser.dump() << output();
  // after the computations began, the only state 1 is the last push
  const auto s = pushed();
  // Finds the first 0 after the first 1; for 0, 1, 0, 1 that is the third push, and one state 1 is
  // left from there on.
  const auto computing = std::find(std::find(s.begin(), s.end(), 1), s.end(), 0);
  EXPECT_EQ(std::count(computing, s.end(), 1), 1) << browser.dump();

  auto after = call("GET", "/api/v1/dataset/" + std::to_string(id));
  ASSERT_EQ(after.body["state"], 1) << after.raw;
  const std::string table = after.body["local"]["collection_name"];
  // A reload fills a new table, so the old name must not be used to look at the computed values.
  EXPECT_NE(table, before.body["local"]["collection_name"].get<std::string>());
  auto engine = ::cache_connector::CreateEngine(cache_type_, cache_dsn_, nullptr);
  ASSERT_TRUE(engine);
  auto rows = (*engine)->SafeQuery(::tools::testing::test_ctx(),
                                   "SELECT col_3, col_5, col_6 FROM " + (*engine)->Quote(table) + " ORDER BY col_1");
  (*engine)->Disconnect();
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kSourceRows));
  for (const auto& r : *rows) {
    // The expected values are worked out from the amount in the same row, so they hold whatever
    // the order of the rows.
    const double a = ::cache_connector::common::value_to_json(r.at("col_3")).get<double>();
    EXPECT_EQ(::cache_connector::common::value_to_json(r.at("col_5")), json(a + 1)) << a;
    EXPECT_EQ(::cache_connector::common::value_to_json(r.at("col_6")), json(a * 2)) << a;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ReloadWithCalculatedColumns, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// Two managers on one metadata database and one PostgreSQL cache store: each holds the job (the second starts
// after the schedule was stored, so its first refresh reads it) and fires it; the conditional state change
// lets one of them load per fire, the other logs that it skipped.
using TwoManagers = DatasetsOnTheRunningManager;

// Runs on PostgreSQL, a store that both processes can reach. The broker's notices are counted to
// show one load per fire, and the logs are then searched for the manager that stood back.
TEST_P(TwoManagers, LoadTheDatasetOncePerFire) {
  Tap broker("notifications", "notifications.#");
  Browser browser(ws_url(), token_);
  const auto source = make_datasource();
  const std::string name = ::tools::testing::unique_name("twice");
  const auto id = loaded_dataset(browser, source, name);

  // three fire times in every minute, the first well after the second manager is up
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<int> secs;
  // Started at second 50, the fires fall on 10, 18 and 26. They are 8 seconds apart, and after the
  // third the next comes only 44 seconds later, which leaves room for the ten quiet seconds
  // checked below.
  for (int k : {20, 28, 36}) secs.push_back(static_cast<int>((now_s + k) % 60));
  const std::string cron = fmt::format("{},{},{} * * * * * *", secs[0], secs[1], secs[2]);
  const std::string path = "/api/v1/dataset/" + std::to_string(id) + "/schedule-updates";
  // Stored before the second manager starts, so that one learns of the job from the database and
  // not from this request.
  ASSERT_EQ(call("PUT", path,
                 {{"enabled", true},
                  {"schedules", json::array({{{"cron_expression", cron}, {"cron_step", 1}}})},
                  {"timezone_offset_minutes", 0}})
                .status,
            200);

  ::tools::testing::TempDir other_dir;
  // A folder of its own keeps the second manager's plug-ins and log files apart from those of the
  // first.
  fs::create_directories(other_dir.path() / "plugins");
  fs::copy_file(dir_.path() / "plugins" / "postgres-source", other_dir.path() / "plugins" / "postgres-source");
  const int other_port = ::tools::testing::free_port();
  // Metadata database, both Redis databases, keys and cache store are the same as for the first
  // manager; only the folder and the port differ.
  auto env =
      manager::cmd::testing::run_env(other_dir.path(), m_->db().dsn(), other_port,
                                     {{"KESTROVANE_CORE_REDIS_DB", std::to_string(m_->redis_index())},
                                      {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(m_->token_redis_index())},
                                      {"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", kKeyHex},
                                      {"KESTROVANE_CORE_SHARED_SECRET_KEY", kModuleSecret},
                                      {"KESTROVANE_CORE_CACHE_TYPE", cache_type_},
                                      {"KESTROVANE_CORE_CACHE_DSN", cache_dsn_}});
  manager::cmd::testing::ManagerProcess other(
      other_dir.path(), {"--config", (other_dir.path() / "none.json").string(), "run", "--migrate"}, env);
  // Has to succeed well within the twenty seconds before the first fire, or only one manager would
  // be there to take it.
  ASSERT_TRUE(other.wait_ready(other_port)) << other.err();

  // three loads, one per fire: consecutive notices are a fire apart, never two for one fire
  std::vector<std::chrono::steady_clock::time_point> at;
  // Each wait takes one notice off the queue, so the loop collects three different ones. The time
  // noted is that of receipt, shortly after the load it tells of.
  while (at.size() < 3) {
    auto e = broker.wait_for(
        [&](const std::string& key, const json& b) {
          return key == "notifications.dataset_updated" && b["event_data"]["id"] == id &&
                 b["event_data"]["name"] == name;
        },
        90s);
    // Both managers' outputs are added to the failure text, since either of them may have been the
    // one to load.
    ASSERT_TRUE(e) << broker.seen() << output() << other.err();
    at.push_back(std::chrono::steady_clock::now());
  }
  // no fourth before the cron's next minute: a second load of one fire would have made one of these three
  EXPECT_FALSE(broker.wait_for(
      [&](const std::string& key, const json& b) {
        // The same condition as above, now expected not to occur again. A second load of the third
        // fire would appear within this time.
        return key == "notifications.dataset_updated" && b["event_data"]["id"] == id && b["event_data"]["name"] == name;
      },
      10s))
      << broker.seen();
  ASSERT_EQ(call("PUT", path, {{"enabled", false}, {"interval", 0}, {"timezone_offset_minutes", 0}}).status, 200);
  // Fires are 8 seconds apart; asking for 4 allows one load to take longer than the next, while
  // two loads of the same fire would lie closer together.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 4s);

  // both held the job: one of them found the dataset loading at some fire and skipped
  auto log_of = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string skipped = "is already updating skipping scheduled update";
  // Which manager loses the race is open at each fire, so the logs and outputs of both are
  // searched as one text.
  const auto logs = log_of(m_->dir() / "manager.log") + log_of(other_dir.path() / "manager.log") + output() +
                    other.out() + other.err();
  EXPECT_NE(logs.find(skipped), std::string::npos) << logs.substr(0, 4000);
  // An orderly stop must end with exit code 0. Waiting here also makes sure that the process has
  // left its folder before that is removed.
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(), 0) << other.err();
}

// Instantiated for PostgreSQL only, under the alias, so the other tests of the shared fixture are
// not run again.
INSTANTIATE_TEST_SUITE_P(Postgres, TwoManagers, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
