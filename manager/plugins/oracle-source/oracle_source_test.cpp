// oracle-source: the texts and conversions as case tables; the executable without the client library, and
// through the stand-in client library the tests build (fake-client/), which answers as the client's C
// interface documents over a table held in memory.

#include <gtest/gtest.h>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "manager/plugins/oracle-source/db_connector.hpp"

namespace {

using namespace service;

// Calls the connector's free functions directly, with neither a plug-in process nor a client
// library.
TEST(OracleSourceUnits, TextsAndConversions) {
  // Limit 10 and offset 20 become OFFSET 20 and FETCH NEXT 10. The sort column is quoted, so
  // Oracle matches its letter case exactly.
  EXPECT_EQ(oracle_source::PageSql("q", "a", kSortDesc, 10, 20),
            "select * from (q) t order by \"a\" desc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY ");
  // With limit 0 the offset of 20 is dropped too and the entire result is read; an empty column
  // name leaves out the order by.
  EXPECT_EQ(oracle_source::PageSql("q", "", 0, 0, 20), "select * from (q) t ");
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Hours are the largest unit, so 26 hours stay 26h and don't become a day. 90'000'000'000 ns is
  // 90 s, hence 1m30s. Below one second the unit shrinks to ms, µs or ns, and zero is written as
  // 0s.
  for (auto& c : std::vector<Case>{{0, "0s"},
                                   {26LL * 3600 * 1'000'000'000, "26h0m0s"},
                                   {1'500'000'000, "1.5s"},
                                   {90'000'000'000, "1m30s"},
                                   {3600LL * 1'000'000'000, "1h0m0s"},
                                   {250'000, "250µs"},
                                   {1'500, "1.5µs"},
                                   {2'500'000, "2.5ms"},
                                   {999, "999ns"},
                                   {-1'500'000'000, "-1.5s"}})
    EXPECT_EQ(oracle_source::FormatDuration(c.ns), c.want) << c.ns;
  EXPECT_EQ(oracle_source::Convert(Value("12.50"), "NUMBER", true), Value(12.5));
  // RAW bytes come out as text with the same characters, not as hexadecimal.
  EXPECT_EQ(oracle_source::Convert(Value(Bytes{"ab"}), "RAW", false), Value("ab"));
  // An interval reaches Convert as a count of nanoseconds and leaves as the text that
  // FormatDuration gives.
  EXPECT_EQ(oracle_source::Convert(Value(int64_t{1'500'000'000}), "INTERVAL DAY TO SECOND", false), Value("1.5s"));
  EXPECT_TRUE(oracle_source::Excluded("BLOB"));

  // Just the five connection fields are given, so the pool numbers and times below are the
  // defaults.
  auto p = oracle_source::Params({{"host", "db", {}},
                                  {"port", "1521", {}},
                                  {"database", "ORCL", {}},
                                  {"login", "scott", {}},
                                  {"password", "tiger", {}}});
  EXPECT_EQ(p.connect_string, "//db:1521/ORCL");
  EXPECT_EQ(p.min_sessions, 1);
  EXPECT_EQ(p.max_sessions, 1000);
  EXPECT_EQ(p.increment, 1);
  EXPECT_EQ(p.session_max_lifetime, "1h0m0s");
  EXPECT_EQ(p.wait_timeout, "30s");
  EXPECT_EQ(p.session_timeout, "5m0s");
  EXPECT_FALSE(p.standalone);
}

// Counts on the loader finding no Oracle client on the machine; the error has to name the library
// that could not be loaded.
TEST(OracleSource, WithoutClientLibrary) {
  db_plugins::testing::PluginProcess p("oracle-source");
  ASSERT_TRUE(p.ok());
  auto st = p.call<std::string>("CheckConnection", MsTransportConnectRequest{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("libclntsh"), std::string::npos) << st.error().what();
  // main passes offers_dsn=false, so GetDSN must fail, and the Info call after it shows that the
  // failure did not end the process.
  auto dsn = p.call<MsTransportGetDSNResponse>("GetDSN", MsTransportGetDSNRequest{});
  ASSERT_FALSE(dsn);
  EXPECT_EQ(dsn.error().what(), "panic recovery");
  auto info = p.call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);  // still serving
  // Follows the indexes in main: field 2 carries the help text, with ru first and en second.
  EXPECT_EQ(info->ConnectFields.at(2).Help.at(1).Value, "The field must specify database Service Name");
}

// Password and port are parameters so that a case can spoil one of them and keep the rest valid.
std::vector<FieldValue> fields(const std::string& password = "tiger", const std::string& port = "1521") {
  return {{"host", "db", {}},
          {"port", port, {}},
          {"database", "ORCL", {}},
          {"login", "scott", {}},
          {"password", password, {}}};
}

class OracleThroughClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the emplace: a process takes its environment when it starts, so a later change
    // would not reach the plug-in.
    tools::testing::ScopedEnv home("ORACLE_HOME", KV_FAKE_ORACLE_HOME);
    p.emplace("oracle-source");
    ASSERT_TRUE(p->ok());
  }
  // Optional so that the process is created inside SetUp, after the environment is set, rather
  // than together with the fixture.
  std::optional<db_plugins::testing::PluginProcess> p;
};

TEST_F(OracleThroughClient, ConnectColumnsPagesAndCounts) {
  EXPECT_TRUE((p->call<std::string>("CheckConnection", MsTransportConnectRequest{fields()})));
  auto denied = p->call<std::string>("CheckConnection", MsTransportConnectRequest{fields("wrong-secret")});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().what().find("ORA-01017"), std::string::npos) << denied.error().what();
  // The server's refusal is passed on, but the password that was sent must not appear in the text.
  EXPECT_EQ(denied.error().what().find("wrong-secret"), std::string::npos) << denied.error().what();
  // Pasted unchecked, this port would give //db:1521/other/ORCL and so change the service name; it
  // has to be refused as not a number.
  auto port = p->call<std::string>("CheckConnection", MsTransportConnectRequest{fields("tiger", "1521/other")});
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().what().find("the port must be a number"), std::string::npos) << port.error().what();

  // The trailing semicolon is deliberate input: the query is wrapped as select * from (q) t, where
  // a semicolon inside the parentheses would be a syntax error.
  std::vector<FieldValue> q = {{"sql", "select * from items;", {}}};
  auto cols = p->call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)));
  // Compared as a whole and in order, so a column that should be left out would fail the test as
  // an extra entry.
  EXPECT_EQ(names, (std::vector<std::string>{"ID:NUMBER:1", "NAME:VARCHAR2:0", "PRICE:NUMBER:1",
                                             "SPAN:INTERVAL DAY TO SECOND:0", "BIN:RAW:0",
                                             "AT:TIMESTAMP WITH TIME ZONE:2", "DAY:DATE:2"}));

  // Sorted by ID downwards with offset 20, IDs 25 to 6 are skipped and the page holds 5 to 1.
  // Total counts the whole query, not the page.
  auto page =
      p->call<MsTransportGetRowsResponse>("GetRows", MsTransportGetRowsRequest{fields(), q, 5, 20, "ID", kSortDesc});
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 25);
  ASSERT_EQ(page->Rows.size(), 5u);
  const auto& row = page->Rows[0];
  EXPECT_EQ(row.at("ID"), Value(5.0));
  EXPECT_EQ(row.at("PRICE"), Value(5.5));
  EXPECT_EQ(row.at("NAME"), Value("n5"));
  EXPECT_EQ(row.at("SPAN"), Value("26h0m0s"));
  EXPECT_EQ(row.at("BIN"), Value("ab"));
  EXPECT_FALSE(row.contains("DOC"));
  auto at = row.at("AT").get_if<TimeInstant>();
  ASSERT_TRUE(at);
  // 05:04:05 at +02:00 is 03:04:05 UTC on 2024-01-02. The seconds are in UTC, while the offset of
  // 2 * 3600 = 7200 is kept beside them.
  EXPECT_EQ(at->seconds, 1704164645);  // 05:04:05.25 +02:00
  EXPECT_EQ(at->nanos, 250'000'000u);
  EXPECT_EQ(at->offset, 7200);
  auto day = row.at("DAY").get_if<TimeInstant>();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->seconds, 1704164645);

  // Limit 0 means no paging, so all 25 rows come back in one answer.
  auto all = p->call<MsTransportGetRowsResponse>("GetRows", MsTransportGetRowsRequest{fields(), q, 0, 0, "", 0});
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->Rows.size(), 25u);
  // A database NULL stays null and doesn't turn into 0 or an empty text.
  EXPECT_TRUE(all->Rows.back().at("PRICE").is_null());

  auto missing = p->call<MsTransportGetRowsResponse>(
      "GetRows", MsTransportGetRowsRequest{fields(), {{"sql", "select * from nothing", {}}}, 5, 0, "", 0});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("ORA-00942"), std::string::npos) << missing.error().what();
  // The name is quoted into the order by, so an unknown column is rejected by the server as an
  // invalid identifier.
  auto bad_order =
      p->call<MsTransportGetRowsResponse>("GetRows", MsTransportGetRowsRequest{fields(), q, 5, 0, "NOPE", 0});
  ASSERT_FALSE(bad_order);
  EXPECT_NE(bad_order.error().what().find("ORA-00904"), std::string::npos) << bad_order.error().what();
  EXPECT_TRUE((p->call<MsTransportInfoResponse>("Info", std::string())));  // still serving
}

TEST_F(OracleThroughClient, LoadConvertsAndSkips) {
  // The rows travel over a second socket, on which the test plays the manager; it has to exist
  // before LoadData tells the plug-in to push there.
  auto recv = std::make_shared<db_plugins::testing::Receiver>(p->dir().file("core.sock"));
  db_plugins::testing::CoreServer core(recv);
  ASSERT_TRUE((p->call<std::string>("LoadData", core.load(fields(), "select * from items", 10))));
  // A successful LoadData answer doesn't mean that the rows have arrived, so the test waits for
  // the receiver's flag.
  ASSERT_TRUE(db_plugins::testing::eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  // 25 rows in chunks of 10 make 10, 10 and 5; the progress below is cumulative, so the last chunk
  // says 25 and not 5.
  ASSERT_EQ(recv->chunks.size(), 3u);
  EXPECT_EQ(recv->chunks[2].ProgressCurrent, 25);
  const auto& first = recv->chunks[0].Rows[0];
  EXPECT_EQ(first.at("PRICE"), Value(1.5));
  EXPECT_EQ(first.at("SPAN"), Value("26h0m0s"));
  EXPECT_EQ(first.at("BIN"), Value("ab"));
  EXPECT_FALSE(first.contains("DOC"));
  EXPECT_TRUE(recv->chunks[2].Rows.back().at("PRICE").is_null());
}

}  // namespace
