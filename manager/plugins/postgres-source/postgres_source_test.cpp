// postgres-source started as the manager starts it, called over the plug-in RPC, loading into a push
// receiver of the test.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/backend/db-plugins/engine_test_support.hpp"
#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/service/core_server.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/postgres-source/base_type.hpp"
#include "manager/plugins/postgres-source/db_connector.hpp"

namespace {

using namespace service;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::ExpectHostileFiltersInert;
using db_plugins::testing::ExpectTableListed;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;
using tools::platform::Result;

std::vector<FieldValue> fields(const std::string& db, const std::string& login = "postgres") {
  return {{"host", "127.0.0.1", {}}, {"port", std::to_string(tools::testing::pg_port()), {}},
          {"ssl", "require", {}},    {"database", db, {}},
          {"login", login, {}},      {"password", "", {}}};
}

class PostgresSource : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = db.connect();
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                        "create table items (id int primary key, name text, price numeric(10,2), doc json, "
                        "bin bytea, meta jsonb, at timestamptz, ok bool, cash money)"));
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                        "insert into items select g, 'n' || g, g + 0.25, '{\"a\":1}', '\\x00', '{}', "
                        "'2024-01-02 03:04:05+00', g % 2 = 0, g from generate_series(1, 25) g"));
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "insert into items (id) values (100)"));
    plugin.emplace("postgres-source");
    ASSERT_TRUE(plugin->ok()) << plugin->log();
  }
  template <class Reply, class Arg>
  Result<Reply> call(const std::string& m, const Arg& a) {
    return plugin->call<Reply>(m, a);
  }
  tools::testing::PgDatabase db;
  std::optional<PluginProcess> plugin;
};

TEST_F(PostgresSource, OperationsOverRpc) {
  auto info = call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name.at(1).Value, "PostgreSQL");
  ASSERT_EQ(info->ConnectFields.size(), 6u);
  EXPECT_EQ(info->ConnectFields[2].Name, "ssl");
  EXPECT_EQ(info->ConnectFields[2].Value, "disabled");
  EXPECT_TRUE(info->ConnectFields[5].KeepSecure);
  EXPECT_EQ(info->QueryFields.at(0).Name, "sql");

  EXPECT_TRUE((call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name())})));
  auto bad = call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name(), "no_such_role")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("no_such_role"), std::string::npos) << bad.error().what();

  auto dsn = call<MsTransportGetDSNResponse>("GetDSN", MsTransportGetDSNRequest{fields("sales db")});
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->DSN, "postgres://postgres:@127.0.0.1:" + std::to_string(tools::testing::pg_port()) + "/sales+db");

  std::vector<FieldValue> q = {{"sql", "select * from items;;", {}}};
  auto cols = call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(db.name()), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)));
  EXPECT_EQ(names, (std::vector<std::string>{"id:INT4:1", "name:TEXT:0", "price:NUMERIC:1", "doc:JSON:0",
                                             "at:TIMESTAMPTZ:2", "ok:BOOL:3", "cash:790:1"}));

  MsTransportGetRowsRequest rr{fields(db.name()), q, 5, 2, "a\"; drop table items; --", kSortDesc};
  auto bad_order = call<MsTransportGetRowsResponse>("GetRows", rr);
  ASSERT_FALSE(bad_order);  // the hostile name is one unknown column
  EXPECT_NE(bad_order.error().what().find("does not exist"), std::string::npos);
  rr.OrderBy = "id";
  auto page = call<MsTransportGetRowsResponse>("GetRows", rr);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 26);
  ASSERT_EQ(page->Rows.size(), 5u);
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{24}));
  EXPECT_TRUE(page->Rows[0].contains("meta"));  // pages keep every column
  rr.Limit = 0;
  page = call<MsTransportGetRowsResponse>("GetRows", rr);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Rows.size(), 0u);
  EXPECT_EQ(page->Total, 26);

  auto multi = call<MsTransportGetRowsResponse>(
      "GetRows",
      MsTransportGetRowsRequest{fields(db.name()), {{"sql", "select 1; drop table items", {}}}, 5, 0, "", 0});
  ASSERT_FALSE(multi);
  EXPECT_TRUE(db.connect()->exec(::tools::testing::test_ctx(), "select 1 from items limit 1"));  // still there

  auto dl = call<MsTransportDatasetListResponse>("DatasetList", MsTransportDatasetListRequest{});
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().what(), "panic recovery");
  EXPECT_TRUE((call<MsTransportInfoResponse>("Info", std::string())));  // still serving
  ExpectTableListed(*this, fields(db.name()), "postgres", "items");
}

// Rules with hostile filter values on the engine opened from GetDSN: the values are bound, the statement
// log holds only the intended statements and the seeded table is untouched.
TEST_F(PostgresSource, PortFieldIsANumber) { db_plugins::testing::ExpectPortFieldChecked(*plugin, fields(db.name())); }

TEST_F(PostgresSource, HostileFilterValuesOnTheEngineFromGetDsn) {
  ExpectHostileFiltersInert(*this, fields(db.name()), "postgres", {"items"}, true);
}

TEST_F(PostgresSource, LoadPushesChunksWithConversions) {
  auto recv = std::make_shared<Receiver>(plugin->dir().file("core.sock"));
  CoreServer core(recv);
  auto req = core.load(fields(db.name()), "select * from items order by id", 10);
  EXPECT_TRUE((call<std::string>("LoadData", req)));
  EXPECT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  ASSERT_EQ(recv->chunks.size(), 3u);
  EXPECT_EQ(recv->chunks[0].ProgressCurrent, 10);
  EXPECT_EQ(recv->chunks[2].ProgressCurrent, 26);
  EXPECT_EQ(recv->chunks[2].Rows.size(), 6u);
  auto& first = recv->chunks[0].Rows[0];
  EXPECT_FALSE(first.contains("meta"));
  EXPECT_FALSE(first.contains("bin"));
  EXPECT_EQ(first.at("price"), Value(1.25));
  EXPECT_EQ(first.at("doc"), Value("{\"a\":1}"));
  EXPECT_EQ(first.at("ok"), Value(false));
  ASSERT_TRUE(first.at("at").is<TimeInstant>());
  EXPECT_EQ(first.at("at").get_if<TimeInstant>()->zone, "Local");
  auto& last = recv->chunks[2].Rows.back();
  EXPECT_TRUE(last.at("price").is_null());
}

TEST(PostgresSourceDsn, Table) {
  struct Case {
    std::vector<FieldValue> f;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "postgres://:@:/"},
      {{{"login", " u@x ", {}},
        {"password", "p:/?", {}},
        {"host", "h", {}},
        {"port", "1", {}},
        {"database", "a b", {}}},
       "postgres://u%40x:p%3A%2F%3F@h:1/a+b"},
  };
  for (auto& c : cases) EXPECT_EQ(postgres_source::BuildDSN(c.f), c.want);
  // A host with '/' is refused by the codec before anything is opened.
  postgres_source::Connector conn;
  auto st = conn.Connect({{"host", "h/x", {}}, {"port", "5432", {}}, {"password", "s3cret", {}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what().find("s3cret"), std::string::npos) << st.error().what();
}

}  // namespace

namespace {

// Loads over result sizes, a stop answer at the third chunk and a source that fails part-way.
TEST(PostgresSourceLoads, Table) {
  tools::testing::PgDatabase db;
  db_plugins::testing::PluginProcess p("postgres-source");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string sql;
    int64_t limit;
    int stop_at;
    std::vector<std::pair<size_t, int64_t>> want;  // rows and ProgressCurrent per chunk
    bool complete;
  };
  std::vector<Case> cases = {
      {"select g from generate_series(1, 0) g", 10, 0, {{0, 0}}, true},
      {"select g from generate_series(1, 10) g", 10, 0, {{10, 10}, {0, 10}}, true},
      {"select g from generate_series(1, 20) g", 10, 0, {{10, 10}, {10, 20}, {0, 20}}, true},
      {"select g from generate_series(1, 25) g", 0, 0, {{25, 25}}, true},
      {"select g from generate_series(1, 100) g", 10, 3, {{10, 10}, {10, 20}, {10, 30}}, false},
      // Fails in the second batch the cursor fetches: the last chunk carries no rows and is not complete.
      {"select 1 / (g - 1500) as x from generate_series(1, 3000) g", 1000, 0, {{1000, 1000}, {0, 1000}}, false},
  };
  for (auto& c : cases) {
    auto recv = std::make_shared<db_plugins::testing::Receiver>(p.dir().file("core.sock"));
    recv->stop_at = c.stop_at;
    db_plugins::testing::CoreServer core(recv);
    ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db.name()), c.sql, c.limit))));
    db_plugins::testing::eventually([&] {
      std::lock_guard l(recv->mu);
      return recv->chunks.size() >= c.want.size();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing further arrives
    std::lock_guard l(recv->mu);
    ASSERT_EQ(recv->chunks.size(), c.want.size()) << c.sql;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(recv->chunks[i].Rows.size(), c.want[i].first) << c.sql << " #" << i;
      EXPECT_EQ(recv->chunks[i].ProgressCurrent, c.want[i].second) << c.sql << " #" << i;
    }
    EXPECT_EQ(recv->chunks.back().Complete, c.complete) << c.sql;
  }
}

}  // namespace

// The load writes each cell straight into the push encoding; it must give the bytes of the value path (the
// cell decoded, then converted as the load converts it).
TEST(PostgresSourceEncode, SameBytesAsDecodeThenConvert) {
  const std::vector<std::pair<unsigned, std::string>> cells = {
      {16, "t"},
      {16, "f"},
      {20, "-9223372036854775808"},
      {21, "7"},
      {23, "123456"},
      {26, "42"},
      {700, "1.5"},
      {701, "NaN"},
      {701, "-Infinity"},
      {701, "1e300"},
      {1700, "12345678901234567890.25"},
      {1700, "0.10"},
      {114, "{\"k\": [1, 2]}"},
      {3802, "{\"k\": 1}"},
      {17, "\\x00ff10"},
      {25, ""},
      {25, std::string(300, 'x')},
      {1043, "varchar text"},
      {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {1082, "2024-02-29"},
      {1082, "0044-03-15 BC"},
      {1114, "2024-01-02 03:04:05.123456"},
      {1114, "infinity"},
      {1184, "2024-07-01 12:00:00+03"},
      {1184, "1970-01-01 00:00:00+00"},
      {1184, "1900-06-01 00:00:00+02:30:17"},
      {1186, "1 day 02:00:00"},
      {790, "$1,234.50"},
  };
  for (const auto& [oid, text] : cells) {
    service::msgpack::Writer direct, via_value;
    postgres_source::Encode(text.data(), static_cast<int>(text.size()), oid, direct);
    via_value.value(postgres_source::Convert(postgres_source::Decode(text.data(), static_cast<int>(text.size()), oid),
                                             postgres_source::TypeName(oid)));
    EXPECT_EQ(direct.buffer(), via_value.buffer()) << "oid " << oid << " text " << text;
  }
}
