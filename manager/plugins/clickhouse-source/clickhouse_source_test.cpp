// clickhouse-source started as the manager starts it, against the test ClickHouse server (HTTP port).

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "common/backend/db-plugins/engine_test_support.hpp"
#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/plugins/clickhouse-source/db_connector.hpp"

namespace {

using namespace service;
using cache_connector::common::ColumnType;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::ExpectHostileFiltersInert;
using db_plugins::testing::ExpectTableListed;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;
namespace ch = tools::db::clickhouse;

std::vector<FieldValue> fields(const std::string& db, const std::string& password = "",
                               const std::string& params = "") {
  return {{"host", "127.0.0.1", {}},  {"port", std::to_string(tools::testing::clickhouse_http_port()), {}},
          {"database", db, {}},       {"login", "default", {}},
          {"password", password, {}}, {"dsn-parameters", params, {}}};
}

TEST(ClickHouseSourceUnits, DsnAndTypes) {
  std::vector<FieldValue> f = {{"login", "reader", {}},
                               {"host", "ch1", {}},
                               {"port", "9000", {}},
                               {"database", "sales db", {}},
                               {"dsn-parameters", " ??compress=1 ", {}}};
  EXPECT_EQ(clickhouse_source::BuildDSN(f), "clickhouse://reader@ch1:9000/sales+db?compress=1");
  f[4].Value = "   ";
  f.push_back({"password", "p@ss", {}});
  EXPECT_EQ(clickhouse_source::BuildDSN(f), "clickhouse://reader:p%40ss@ch1:9000/sales+db");

  struct Case {
    std::string type;
    ColumnType want;
  };
  for (auto& c : std::vector<Case>{{"Nullable(Int32)", ColumnType::Number},
                                   {"Decimal(18, 2)", ColumnType::Number},
                                   {"Nullable(DateTime64(3, 'UTC'))", ColumnType::DateTime},
                                   {"DateTime('UTC')", ColumnType::DateTime},
                                   {"LowCardinality(Nullable(Int64))", ColumnType::Text},
                                   {"LowCardinality(String)", ColumnType::Text},
                                   {"UInt128", ColumnType::Text},
                                   {"Bool", ColumnType::Text}})
    EXPECT_EQ(clickhouse_source::DetectBaseType(c.type), c.want) << c.type;
  EXPECT_TRUE(clickhouse_source::Excluded("Nullable(Array(String))"));
  EXPECT_TRUE(clickhouse_source::Excluded("Tuple(Int32, String)"));
  EXPECT_EQ(clickhouse_source::Convert(Value(std::string("abc\0\0\0\0\0", 8)), "FixedString(8)"), Value("abc"));
  EXPECT_EQ(clickhouse_source::Convert(Value("12.50"), "Nullable(Decimal(10, 2))"), Value(12.5));
  EXPECT_TRUE(clickhouse_source::Convert(Value(), "Decimal(10, 2)").is_null());
}

int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  auto t = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

// A date-time cell is the wall-clock time of the column's zone (or the server's): the instant, the zone
// and its offset at that instant, the fraction kept.
TEST(ClickHouseSourceUnits, DateTimeCellsInTheirZone) {
  struct Case {
    std::string cell, type, server_zone;
    int64_t seconds;
    uint32_t nanos;
    int32_t offset;
    std::string zone;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {"2024-01-02 12:04:05.123", "DateTime64(3, 'Asia/Tokyo')", "UTC", utc(2024, 1, 2, 3, 4, 5), 123'000'000, 9 * 3600, "Asia/Tokyo"},
           {"2024-01-02 03:04:05.000001", "Nullable(DateTime64(6, 'UTC'))", "Asia/Tokyo", utc(2024, 1, 2, 3, 4, 5), 1'000, 0, "UTC"},
           {"2024-01-02 03:04:05.5", "DateTime64(1)", "America/New_York", utc(2024, 1, 2, 8, 4, 5), 500'000'000, -5 * 3600, "America/New_York"},
           {"2024-07-01 12:00:00", "DateTime('Europe/Berlin')", "UTC", utc(2024, 7, 1, 10, 0, 0), 0, 2 * 3600, "Europe/Berlin"},
           {"2024-01-01 12:00:00", "LowCardinality(Nullable(DateTime('Europe/Berlin')))", "UTC", utc(2024, 1, 1, 11, 0, 0), 0, 3600, "Europe/Berlin"},
           {"2024-03-31 03:30:00", "DateTime('Europe/Berlin')", "UTC", utc(2024, 3, 31, 1, 30, 0), 0, 2 * 3600, "Europe/Berlin"},
           {"2024-01-02 03:04:05", "DateTime", "Etc/UTC", utc(2024, 1, 2, 3, 4, 5), 0, 0, "Etc/UTC"},
           {"2024-01-02", "Date", "Asia/Tokyo", utc(2024, 1, 2, 0, 0, 0), 0, 0, "UTC"},
       }) {
    // clang-format on
    auto v = clickhouse_source::DecodeCell(c.cell, c.type, c.server_zone);
    auto t = v.get_if<TimeInstant>();
    ASSERT_TRUE(t) << c.cell << " " << c.type;
    EXPECT_EQ(t->seconds, c.seconds) << c.cell << " " << c.type;
    EXPECT_EQ(t->nanos, c.nanos) << c.cell << " " << c.type;
    EXPECT_EQ(t->offset, c.offset) << c.cell << " " << c.type;
    EXPECT_EQ(t->zone, c.zone) << c.cell << " " << c.type;
  }
}

class ClickHouseSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ch::ChOptions o;
    o.url = tools::testing::clickhouse_url();
    auto c = ch::ChClient::open(o);
    ASSERT_TRUE(c) << c.error().what();
    client = std::move(*c);
    tools::platform::Ctx ctx;
    ASSERT_TRUE(client->exec(ctx, "CREATE DATABASE " + db));
    ASSERT_TRUE(client->exec(ctx, "CREATE TABLE " + db +
                                      ".items (id Int32, name String, price Nullable(Decimal(10, 2)), "
                                      "code FixedString(8), tags Array(String), at DateTime) ENGINE = Memory"));
    std::string values;
    for (int i = 1; i <= 25; ++i)
      values += fmt::format("{}({}, 'n{}', {}.50, 'abc', ['x'], '2024-01-02 03:04:05')", i > 1 ? "," : "", i, i, i);
    ASSERT_TRUE(client->exec(ctx, "INSERT INTO " + db + ".items VALUES " + values));
    ASSERT_TRUE(client->exec(ctx, "INSERT INTO " + db +
                                      ".items VALUES (100, 'tab\\there', NULL, '', [], "
                                      "'2024-01-02 03:04:05')"));
    ASSERT_TRUE(p.ok());
  }
  void TearDown() override {
    if (client) (void)client->exec(tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + db);
  }
  std::string db = tools::testing::unique_name("kvch");
  std::unique_ptr<ch::ChClient> client;
  PluginProcess p{"clickhouse-source"};
};

TEST_F(ClickHouseSource, OperationsOverRpc) {
  auto info = p.call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->ConnectFields.size(), 7u);
  EXPECT_TRUE(info->ConnectFields[4].Validation.empty());
  EXPECT_EQ(info->ConnectFields[5].StringFormatParameters.at(0).Name, "password");

  EXPECT_TRUE((p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db)})));
  auto bad = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db, "wrong-secret")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().find("wrong-secret"), std::string::npos) << bad.error().what();
  auto unknown = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db, "", "?max_threads=1")});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().what().find("max_threads"), std::string::npos) << unknown.error().what();
  auto split = fields(db);
  split[3].Value = "default\r\nX-ClickHouse-Database: system";
  auto injected = p.call<std::string>("CheckConnection", MsTransportConnectRequest{split});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().what().find("user name holds a line break"), std::string::npos) << injected.error().what();

  std::vector<FieldValue> q = {{"sql", "select * from items;", {}}};
  auto cols = p.call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(db), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + std::to_string(int(c.BaseType)));
  EXPECT_EQ(names, (std::vector<std::string>{"id:1", "name:0", "price:1", "code:0", "at:2"}));

  MsTransportGetRowsRequest rr{fields(db), q, 5, 2, "a`; drop table items; --", kSortDesc};
  ASSERT_FALSE((p.call<MsTransportGetRowsResponse>("GetRows", rr)));
  rr.OrderBy = "id";
  auto page = p.call<MsTransportGetRowsResponse>("GetRows", rr);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 26);
  ASSERT_EQ(page->Rows.size(), 5u);
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{24}));
  EXPECT_TRUE(page->Rows[0].contains("tags"));

  ASSERT_FALSE((p.call<MsTransportGetRowsResponse>(
      "GetRows", MsTransportGetRowsRequest{fields(db), {{"sql", "select 1; drop table items", {}}}, 5, 0, "", 0})));
  EXPECT_TRUE(client->query(tools::platform::Ctx(), "SELECT count() FROM " + db + ".items"));
  ExpectTableListed(p, fields(db), "clickhouse", "items");
}

// Rules with hostile filter values on the engine opened from GetDSN: ClickHouse rule queries carry their
// values as literals, written by the dialect's literal writer; the seeded table is untouched.
TEST_F(ClickHouseSource, PortFieldIsANumber) { db_plugins::testing::ExpectPortFieldChecked(p, fields(db)); }

TEST_F(ClickHouseSource, HostileFilterValuesOnTheEngineFromGetDsn) {
  ExpectHostileFiltersInert(p, fields(db), "clickhouse", {db, "items"}, false);
}

// Columns in zones other than the server's (UTC here) give their instants in pages and loads.
TEST_F(ClickHouseSource, ZonedDateTimeColumns) {
  tools::platform::Ctx ctx;
  ASSERT_TRUE(client->exec(ctx, "CREATE TABLE " + db +
                                    ".zoned (id Int32, tokyo DateTime('Asia/Tokyo'), berlin DateTime('Europe/Berlin'), "
                                    "plain DateTime) ENGINE = Memory"));
  struct Case {
    int64_t at;
    int32_t tokyo, berlin;
  };
  const std::vector<Case> cases = {{utc(2024, 1, 2, 3, 4, 5), 9 * 3600, 3600},
                                   {utc(2024, 7, 1, 22, 30, 0), 9 * 3600, 7200}};
  std::string values;
  for (size_t i = 0; i < cases.size(); ++i)
    values += fmt::format("{}({}, {}, {}, {})", i ? "," : "", i, cases[i].at, cases[i].at, cases[i].at);
  ASSERT_TRUE(client->exec(ctx, "INSERT INTO " + db + ".zoned VALUES " + values));
  auto tz = client->query(ctx, "SELECT timezone()");
  ASSERT_TRUE(tz && tz->size() == 1u);
  const std::string server_zone = *tz->rows[0][0].get_if<std::string>();

  std::vector<FieldValue> q = {{"sql", "select * from zoned", {}}};
  auto page = p.call<MsTransportGetRowsResponse>("GetRows", MsTransportGetRowsRequest{fields(db), q, 10, 0, "id", 0});
  ASSERT_TRUE(page) << page.error().what();
  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db), "select * from zoned order by id", 10))));
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  ASSERT_EQ(recv->chunks.size(), 1u);
  ASSERT_EQ(page->Rows.size(), cases.size());
  ASSERT_EQ(recv->chunks[0].Rows.size(), cases.size());
  for (const auto* rows : {&page->Rows, &recv->chunks[0].Rows}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& row = (*rows)[i];
      for (auto [column, zone, offset] :
           {std::tuple{"tokyo", "Asia/Tokyo", cases[i].tokyo}, std::tuple{"berlin", "Europe/Berlin", cases[i].berlin},
            std::tuple{"plain", server_zone.c_str(), 0}}) {
        auto t = row.at(column).get_if<TimeInstant>();
        ASSERT_TRUE(t) << column;
        EXPECT_EQ(t->seconds, cases[i].at) << column << " " << i;
        // The server's own zone may be any: its column is checked for the instant and the zone's name.
        if (std::string_view(column) != "plain") {
          EXPECT_EQ(t->offset, offset) << column << " " << i;
        }
        EXPECT_EQ(t->zone, zone) << column << " " << i;
      }
    }
  }
}

TEST_F(ClickHouseSource, LoadConvertsAndSkips) {
  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db), "select * from items order by id", 10))));
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  ASSERT_EQ(recv->chunks.size(), 3u);
  EXPECT_EQ(recv->chunks[2].ProgressCurrent, 26);
  auto& first = recv->chunks[0].Rows[0];
  EXPECT_FALSE(first.contains("tags"));
  EXPECT_EQ(first.at("price"), Value(1.5));
  EXPECT_EQ(first.at("code"), Value("abc"));
  EXPECT_TRUE(first.at("at").is<TimeInstant>());
  auto& last = recv->chunks[2].Rows.back();
  EXPECT_TRUE(last.at("price").is_null());
  EXPECT_EQ(last.at("name"), Value("tab\there"));
}

}  // namespace
