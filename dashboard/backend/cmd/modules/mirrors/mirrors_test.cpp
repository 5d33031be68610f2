// The running dashboard (`dashboard run`) with the manager's producers and answerers on a broker node of the
// test's own: its mirrors are current before it serves, follow the manager's events, and end equal to the
// manager's tables after the dashboard is killed mid-stream and after the broker restarts; its entity
// dependencies are served to callers who may read the entity.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"

namespace dashboard::cmd::modules {
namespace {

using namespace std::chrono_literals;
using ::tools::platform::Ctx;
using ::tools::testing::eventually;

// Gateway discovery and registration, and the manager's check-access: token "ann" is user 7 with the
// projects right.
class Gateway {
 public:
  // The routes are registered before the server is made from the engine. The discovery route
  // captures this and reads server_ only when a request comes, by which time the last line has set
  // it.
  Gateway() {
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](::tools::http::Context& c) {
      c.json(200,
             {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", server_->url("")}, {"status", true}});
    });
    engine_.POST("/api/module/v1/check-access", [](::tools::http::Context& c) {
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      // A body that does not parse gives a discarded value, which is not an object, so malformed
      // JSON gets the same 401 as an unknown token.
      if (!body.is_object() || body.value("token", "") != "ann") return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0},
                   {"user_access_info", {{"user_id", 7}, {"has_access_codes", {1}}, {"is_super_user", false}}}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [](::tools::http::Context& c) { c.json(200, {{"uuid", 77}}); });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id",
                   [](::tools::http::Context& c) { c.json(200, nlohmann::json::object()); });
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }
  std::string url() const { return server_->url(""); }

 private:
  ::tools::http::Engine engine_;
  // Declared after engine_, so it is destroyed first and the server does not outlive the engine it
  // was made from.
  std::unique_ptr<::tools::http::testing::TestServer> server_;
};

// Renders a row as the text of its values with a '|' after each, so id 30 alone reads "30|" and a
// second value 2 makes it "30|2|". A failed acquire or query comes back as one element with the
// error text rather than as an empty list, so a comparison with expected rows prints the reason.
std::vector<std::string> rows_of(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  if (!c) return {c.error().what()};
  auto rs = (*c)->query(::tools::testing::test_ctx(), sql);
  if (!rs) return {rs.error().what()};
  std::vector<std::string> out;
  for (const auto& r : rs->rows) {
    std::string line;
    for (const auto& v : r.values()) line += v.to_text() + "|";
    out.push_back(line);
  }
  return out;
}

// The kept columns compared per table (besides id).
const std::map<std::string, std::string> kCompared = {
    {"app_users", "username, first_name, last_name, email, is_deleted"},
    {"column", "base_type, update_date"},
    {"filter", "name, key, dataset_id, has_default_value"},
    {"dataset", "update_date"},
};

// Holds both ends of the replication for one test: the manager's side and the dashboard's own
// database, with the gateway between them and the child process. The member initialisers run
// before the constructor's body, which is why the body can already put the addresses, the port and
// the directory into env.
struct DashboardRun : ::testing::Test {
  DashboardRun() {
    auto opened = db_connector::OpenDB("postgres", dash_pg.dsn());
    EXPECT_TRUE(opened);
    dash = *opened;
    env = testing::DashboardEnv({.vhost = vhost,
                                 .redis = redis,
                                 .database_dsn = dash_pg.url(),
                                 .discovery_url = gateway.url(),
                                 .http_port = port,
                                 .dir = dir.path()});
  }

  // Uses the same env at each call, so a dashboard started again after a kill finds the same
  // database, broker host and port.
  std::unique_ptr<::tools::testing::Child> start(const std::vector<std::string>& flags) {
    return testing::StartDashboard(env, dir.path(), flags);
  }
  // A failed request counts as not serving, so this can be polled from the moment the process is
  // started.
  bool serving() {
    auto r = client.get(Ctx(), "http://127.0.0.1:" + std::to_string(port) + "/api/health-check");
    return r && r->status == 200;
  }
  ::tools::http_client::Response get(const std::string& path) {
    // The token is the one Gateway knows as user 7. A failed request is recorded and gives a
    // default response, so the caller's status check fails as well instead of reading an absent
    // value.
    auto r =
        client.Do(Ctx(), {"GET", "http://127.0.0.1:" + std::to_string(port) + path, {{"Authorization", "ann"}}, ""});
    EXPECT_TRUE(r);
    return r ? *r : ::tools::http_client::Response{};
  }
  std::vector<std::string> mirrored(const std::string& t) {
    return rows_of(*dash, "SELECT id, " + kCompared.at(t) + " FROM " + t + "_read_only ORDER BY id");
  }
  std::vector<std::string> source(const std::string& t) {
    // column is a reserved word in SQL and must be quoted here. The mirror's name,
    // column_read_only, is not reserved and needs no quotes.
    std::string table = t == "column" ? "\"column\"" : t;
    return rows_of(*manager.db, "SELECT id, " + kCompared.at(t) + " FROM " + table + " ORDER BY id");
  }
  void expect_all_equal(const char* when) {
    for (const auto& [t, cols] : kCompared) {
      // A timeout here does not fail the test by itself: the comparison after it does, and prints
      // both lists of rows.
      eventually([&] { return mirrored(t) == source(t); }, 60s);
      EXPECT_EQ(mirrored(t), source(t)) << t << " " << when;
    }
  }
  // A burst of changes of every table, each announced as the manager's use cases do, after its commit.
  void changes(int from, int n) {
    // Column ids are 1000 + i, so the ranges of successive calls must not overlap. changes(0, 30)
    // inserts 1000 to 1029 and deletes every third again, 1000, 1003 and so on to 1027, which
    // leaves 20 of the 30. The user with id 10 must exist beforehand, or the updates touch no row.
    for (int i = from; i < from + n; ++i) {
      manager.sql(
          fmt::format("INSERT INTO \"column\" (id, create_date, update_date, name, base_type)"
                      " VALUES ({}, now(), now(), 'c{}', 2)",
                      1000 + i, i));
      EXPECT_TRUE(manager.columns->EventCreate(Ctx(), 1000 + i));
      manager.sql(fmt::format("UPDATE app_users SET first_name = 'n{}', update_date = now() WHERE id = 10", i));
      EXPECT_TRUE(manager.users->EventUpdate(Ctx(), 10));
      if (i % 3 == 0) {
        manager.sql(fmt::format("DELETE FROM \"column\" WHERE id = {}", 1000 + i));
        EXPECT_TRUE(manager.columns->EventDelete(Ctx(), 1000 + i));
      }
    }
  }

  ::tools::testing::Vhost vhost{"kvt-dash-mirrors"};
  ::tools::testing::RedisDb redis;
  // Built from vhost and redis, so it must stay declared below them. It is then also destroyed
  // before them and closes its broker connection while the virtual host still exists.
  testing::ManagerSide manager{vhost.url(), redis};
  Gateway gateway;
  ::tools::testing::TempDir dir;
  ::tools::testing::PgDatabase dash_pg;
  std::shared_ptr<db_connector::DB> dash;
  int port = ::tools::testing::free_port();
  std::map<std::string, std::string> env;
  ::tools::http_client::Client client;
};

// Compares mirrors and source tables at four moments: at the first answer, after plain events,
// after a kill with a restart, and after a broker restart. The four bursts use i from 0 to 119
// without overlap, so no column id is inserted twice.
TEST_F(DashboardRun, MirrorsAreCurrentBeforeServingAndSurviveAKillAndABrokerRestart) {
  // User 10 is the one that changes() updates, and column 30 lies below the ids from 1000 that it
  // inserts.
  manager.sql(R"sql(
    INSERT INTO app_users (id, create_date, update_date, username, email, password_hash, token)
      VALUES (10, now(), now(), 'ann', 'ann@example.test', 'H', 'T');
    INSERT INTO dataset (id, create_date, update_date, name) VALUES (20, now(), now(), 'sales');
    INSERT INTO "column" (id, create_date, update_date, name, base_type) VALUES (30, now(), now(), 'c', 2);
    INSERT INTO filter (id, create_date, update_date, name, key, dataset_id, filters, has_default_value)
      VALUES (40, now(), now(), 'f', 'k', 20, '[1,2]', true);
  )sql");
  auto child = start({"--migrate"});
  ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << child->err_text();
  // Served means resynchronised: no waiting here.
  for (const auto& [t, cols] : kCompared) EXPECT_EQ(mirrored(t), source(t)) << t << " at the first answer";

  changes(0, 30);
  expect_all_equal("after events");

  // Killed in the middle of a stream of events; the events meanwhile wait in the queues.
  changes(30, 30);
  // SIGKILL cannot be caught, so the process gets no chance to finish or acknowledge what it was
  // handling. The wait makes sure that it is gone before a new one takes the same port.
  child->signal(SIGKILL);
  child->wait();
  changes(60, 30);
  // Without --migrate: the schema made by the first start is still in dash_pg.
  child = start({});
  ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << child->err_text();
  expect_all_equal("after the kill and restart");

  // The broker goes away and comes back: both sides reconnect, and later events arrive.
  ::tools::testing::OwnBroker::instance().stop();
  ::tools::testing::OwnBroker::instance().start();
  // Only these two producers are waited for, because changes() publishes through no others.
  EXPECT_TRUE(eventually([&] { return manager.columns->Broken() && manager.users->Broken(); }, 60s));
  changes(90, 30);
  expect_all_equal("after the broker restart");

  // Unlike the kill above, SIGTERM has to end in an orderly stop with exit code 0.
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0) << child->err_text();
}

// Asks for the same path before and after one rights row is inserted, with no restart in between,
// so that row alone makes the difference between 403 and 200.
TEST_F(DashboardRun, EntityDependenciesOnlyForCallersWhoMayReadTheEntity) {
  auto child = start({"--migrate"});
  ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << child->err_text();
  auto c = dash->pool()->acquire(::tools::testing::test_ctx());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(), R"sql(
    INSERT INTO project (id, name) VALUES (1, 'P');
    INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'Main');
    INSERT INTO settings_item (id, layer_id, type, payload, create_date) VALUES
      (1, 1, 'text', '{"editorType": "1"}', now());
  )sql"));
  // user 7 has no row on project 1
  auto refused = get("/api/v1/entity/dashboard-project/1/dependencies");
  EXPECT_EQ(refused.status, 403) << refused.body;
  // Main is the layer's name and appears in the rows of the allowed answer, so finding it here
  // would mean that the refusal gives away what the project holds.
  EXPECT_EQ(refused.body.find("Main"), std::string::npos);
  ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(),
                                "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)"
                                " VALUES ('project', 1, 7, 1)"));
  auto allowed = get("/api/v1/entity/dashboard-project/1/dependencies");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  auto items = nlohmann::json::parse(allowed.body);
  // Three entity types are listed although only one has something to show. The other two come
  // without a rows key, not with an empty list.
  ASSERT_EQ(items.size(), 3u) << allowed.body;
  for (const auto& e : items)
    if (e["entity_type"] == "html-editor") {
      // The text item is reported as an HTML editor, under a name that begins with that of its
      // layer.
      EXPECT_EQ(e["rows"], nlohmann::json::parse(R"([{"id":1,"name":"Main/HTMLEditor1"}])")) << allowed.body;
    } else {
      EXPECT_FALSE(e.contains("rows")) << allowed.body;
    }
  // Dataset 1 is answered with the JSON literal null rather than an empty list, while id 0 is a
  // bad request.
  EXPECT_EQ(get("/api/v1/entity/dataset/1/dependencies").body, "null");
  EXPECT_EQ(get("/api/v1/entity/widget/0/dependencies").status, 400);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0) << child->err_text();
}

// Deletes two columns on the manager's side and follows each into the item payloads, the column
// index and the mirror. Column 30 can be taken out of every payload that shows it; column 31 meets
// a payload that cannot be decoded, and then nothing may change.
TEST_F(DashboardRun, ADeletedColumnLeavesTheTableItemsThatShowIt) {
  manager.sql(R"sql(
    INSERT INTO dataset (id, create_date, update_date, name) VALUES (20, now(), now(), 'sales');
    INSERT INTO "column" (id, create_date, update_date, name, base_type)
      VALUES (30, now(), now(), 'a', 2), (31, now(), now(), 'b', 2), (32, now(), now(), 'c', 2);
  )sql");
  auto child = start({"--migrate"});
  ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << child->err_text();
  auto c = dash->pool()->acquire(::tools::testing::test_ctx());
  ASSERT_TRUE(c);
  // Tables 1 and 2 show column 30 (with keys of their own), item 3 is a text; table 4 shows 31 but its
  // payload does not decode.
  ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(), R"sql(
    INSERT INTO project (id, name) VALUES (1, 'P');
    INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'Main');
    INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES
      (1, 1, 'table', 'a', '{"name":"T1","extra":{"k":1},"dataOption":{"dataset_id":20,
        "sort":[{"column_id":30}],"blocks":[{"columns":[{"column_id":30},{"column_id":32}]}]}}'),
      (2, 1, 'table', 'b', '{"note":"kept","dataOption":{"dataset_id":20,"filters":[{"column_id":30}]}}'),
      (3, 1, 'text', 'c', '{"text":"column 30"}'),
      (4, 1, 'table', 'd', '{"type":"one","dataOption":{}}');
    INSERT INTO settings_item_column (settings_item_id, dataset_id, column_id) VALUES
      (1, 20, 30), (1, 20, 32), (2, 20, 30), (3, 20, 30), (4, 20, 31);
  )sql"));
  // rows_of puts a '|' after the value, so the last character is cut off before parsing: {"k":1}|
  // becomes {"k":1}. An item that does not exist gives a null value.
  const auto payload = [&](int id) {
    auto rows = rows_of(*dash, "SELECT payload FROM settings_item WHERE id = " + std::to_string(id));
    return rows.empty() ? nlohmann::json() : nlohmann::json::parse(rows[0].substr(0, rows[0].size() - 1));
  };
  // Item ids in the form of rows_of. Before the first deletion column 30 gives "1|", "2|" and
  // "3|", as the text item 3 has an index row too.
  const auto index = [&](int column) {
    return rows_of(*dash, "SELECT settings_item_id FROM settings_item_column WHERE column_id = " +
                              std::to_string(column) + " ORDER BY settings_item_id");
  };

  manager.sql("DELETE FROM \"column\" WHERE id = 30");
  ASSERT_TRUE(manager.columns->EventDelete(Ctx(), 30));
  // Index and payloads are expected to change together, so once the index is empty the payloads
  // are read without further waiting.
  ASSERT_TRUE(eventually([&] { return index(30).empty(); }, 60s)) << child->err_text();
  auto t1 = payload(1);
  EXPECT_EQ(t1["name"], "T1");
  EXPECT_EQ(t1["extra"], nlohmann::json::parse(R"({"k":1})"));
  // A list that loses its last column is expected as null, not as []. On this non-const value
  // operator[] also yields null for a missing key, so a key left out altogether would pass too.
  EXPECT_EQ(t1["dataOption"]["sort"], nullptr);
  ASSERT_EQ(t1["dataOption"]["blocks"].size(), 1u) << t1;
  ASSERT_EQ(t1["dataOption"]["blocks"][0]["columns"].size(), 1u) << t1;
  EXPECT_EQ(t1["dataOption"]["blocks"][0]["columns"][0]["column_id"], 32);
  auto t2 = payload(2);
  EXPECT_EQ(t2["note"], "kept");
  EXPECT_EQ(t2["dataOption"]["filters"], nullptr);
  // The index row of item 3 is gone with the column, but its payload must stay as it was: the
  // words "column 30" there are plain text.
  EXPECT_EQ(payload(3), nlohmann::json::parse(R"({"text":"column 30"})"));
  EXPECT_EQ(index(32), std::vector<std::string>{"1|"});
  EXPECT_TRUE(eventually([&] { return mirrored("column") == source("column"); }, 60s));

  // Table 4 does not decode: the whole deletion of column 31 rolls back, its mirror row and index stay.
  manager.sql("DELETE FROM \"column\" WHERE id = 31");
  ASSERT_TRUE(manager.columns->EventDelete(Ctx(), 31));
  // The failed deletion shows only in the child's log. Waiting for that line lets the checks below
  // tell a rollback from an event that has simply not been handled yet.
  EXPECT_TRUE(eventually(
      [&] { return child->err_text().find("SynchronizerDeleteColumns Unmarshal failed") != std::string::npos; }, 60s))
      << child->err_text();
  EXPECT_EQ(rows_of(*dash, "SELECT id FROM column_read_only WHERE id = 31"), std::vector<std::string>{"31|"});
  EXPECT_EQ(index(31), std::vector<std::string>{"4|"});
  EXPECT_EQ(payload(4), nlohmann::json::parse(R"({"type":"one","dataOption":{}})"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0) << child->err_text();
}

}  // namespace
}  // namespace dashboard::cmd::modules
