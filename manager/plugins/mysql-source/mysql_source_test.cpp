// mysql-source started as the manager starts it, against the test MariaDB server.

#include <gtest/gtest.h>

#include "common/backend/db-plugins/engine_test_support.hpp"
#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/mysql-source/db_connector.hpp"

namespace {

using namespace service;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::ExpectHostileFiltersInert;
using db_plugins::testing::ExpectTableListed;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;

// The order matters: OperationsOverRpc changes the database through index 2.
std::vector<FieldValue> fields(const std::string& db, const std::string& password = "kv") {
  return {{"host", "127.0.0.1", {}},
          {"port", std::to_string(tools::testing::mariadb_port()), {}},
          {"database", db, {}},
          {"login", "kv", {}},
          {"password", password, {}}};
}

// Gives each test its own database and plugin process. The table holds 26 rows: 25 complete ones
// and one with nothing but an id.
class MysqlSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db.connect();
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                        "create table items (id int primary key, name varchar(20), price decimal(10,2), "
                        "flag tinyint(1), bin varbinary(8), pic blob, at datetime, doc json)"));
    // Row i gets the price i.25, so id 24 has 24.25. The doubled braces in the format string
    // produce single ones in the JSON text.
    for (int i = 1; i <= 25; ++i)
      ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                          fmt::format("insert into items values ({0}, 'n{0}', {0}.25, 1, 'x', 'y', "
                                      "'2024-01-02 03:04:05', '{{\"a\":1}}')",
                                      i)));
    // The other columns are NULL here. The row brings the total to 26 and gives the load test its
    // null price.
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "insert into items (id) values (100)"));
    ASSERT_TRUE(p.ok());
  }
  tools::testing::MariaDatabase db;
  PluginProcess p{"mysql-source"};
};

// Walks through the plugin's requests in turn on one process, so a failed request must also leave
// it able to answer the next.
TEST_F(MysqlSource, OperationsOverRpc) {
  auto info = p.call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name.at(0).Value, "MySQL");
  EXPECT_EQ(info->ConnectFields.at(1).Value, "3306");

  EXPECT_TRUE((p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name())})));
  auto bad = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name(), "wrong")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("Access denied"), std::string::npos) << bad.error().what();
  // A field that would change the connection string gives a clear connect error.
  auto f = fields(db.name());
  // Index 2 is the database. The DSN parser takes the part after the question mark as a parameter,
  // so the name read back is "x" and Connect refuses it.
  f[2].Value = "x?multiStatements=true";
  auto inj = p.call<std::string>("CheckConnection", MsTransportConnectRequest{f});
  ASSERT_FALSE(inj);

  // The password appears unescaped, and the database "d" need not exist because building the text
  // opens no connection.
  auto dsn = p.call<MsTransportGetDSNResponse>("GetDSN", MsTransportGetDSNRequest{fields("d", "p@:x")});
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->DSN, "kv:p@:x@tcp(127.0.0.1:" + std::to_string(tools::testing::mariadb_port()) +
                          ")/d?charset=utf8mb4&parseTime=True&loc=Local");

  // The closing semicolon is deliberate: such a query must still work although the connector wraps
  // it in a subselect.
  std::vector<FieldValue> q = {{"sql", "select * from items;", {}}};
  auto cols = p.call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(db.name()), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)));
  // The columns bin and pic are missing because VARBINARY and BLOB are excluded. The last number
  // is the base type: 0 text, 1 number, 2 date and time. The doc column is declared json, which
  // MariaDB keeps as long text and reports as TEXT.
  EXPECT_EQ(names, (std::vector<std::string>{"id:INT:1", "name:VARCHAR:0", "price:DECIMAL:1", "flag:TINYINT:1",
                                             "at:DATETIME:2", "doc:TEXT:0"}));

  // Quoting keeps the odd sort name a single identifier, so the request fails on an unknown column
  // and runs nothing else.
  MsTransportGetRowsRequest rr{fields(db.name()), q, 5, 2, "a`; drop table items; --", kSortDesc};
  ASSERT_FALSE((p.call<MsTransportGetRowsResponse>("GetRows", rr)));
  rr.OrderBy = "id";
  auto page = p.call<MsTransportGetRowsResponse>("GetRows", rr);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 26);
  ASSERT_EQ(page->Rows.size(), 5u);
  // Descending ids run 100, 25, 24, so offset 2 starts the page at 24.
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{24}));
  EXPECT_EQ(page->Rows[0].at("price"), Value("24.25"));  // pages keep the client's text
  // Pages do not apply the exclusion that GetColumns and loads use.
  EXPECT_TRUE(page->Rows[0].contains("pic"));

  // A second statement behind the semicolon must be refused; the select below proves that the
  // table is still there.
  ASSERT_FALSE((p.call<MsTransportGetRowsResponse>(
      "GetRows",
      MsTransportGetRowsRequest{fields(db.name()), {{"sql", "select 1; drop table items", {}}}, 5, 0, "", 0})));
  EXPECT_TRUE(db.connect()->exec(::tools::testing::test_ctx(), "select 1 from items limit 1"));

  auto dl = p.call<MsTransportDatasetListResponse>("DatasetList", MsTransportDatasetListRequest{});
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().what(), "panic recovery");
  ExpectTableListed(p, fields(db.name()), "mysql", "items");
}

// Rules with hostile filter values on the engine opened from GetDSN: the values are bound, the statement
// log holds only the intended statements and the seeded table is untouched.
TEST_F(MysqlSource, HostileFilterValuesOnTheEngineFromGetDsn) {
  ExpectHostileFiltersInert(p, fields(db.name()), "mysql", {"items"}, true);
}

// Shows where a load differs from a page: excluded columns are dropped and DECIMAL text becomes a
// float.
TEST_F(MysqlSource, LoadConvertsAndSkips) {
  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db.name()), "select * from items order by id", 10))));
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  // Chunks of 10 split the 26 rows into 10, 10 and 6.
  ASSERT_EQ(recv->chunks.size(), 3u);
  EXPECT_EQ(recv->chunks[2].ProgressCurrent, 26);
  auto& first = recv->chunks[0].Rows[0];
  EXPECT_FALSE(first.contains("bin"));
  EXPECT_FALSE(first.contains("pic"));
  // The same kind of column that a page returns as the text "24.25" is a number here.
  EXPECT_EQ(first.at("price"), Value(1.25));
  ASSERT_TRUE(first.at("at").is<TimeInstant>());
  EXPECT_EQ(first.at("at").get_if<TimeInstant>()->zone, "Local");
  // The last row is id 100, whose NULL price must stay null and not turn into 0.
  EXPECT_TRUE(recv->chunks[2].Rows.back().at("price").is_null());
}

}  // namespace
