// vertica-source: the generic path over the PostgreSQL ODBC driver (no Vertica server or driver here).

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/backend/db-plugins/odbc/odbc_connector.hpp"
#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/vertica-source/dialect.hpp"

namespace {

using namespace service;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;

std::vector<FieldValue> fields(const std::string& db) {
  return {{"host", "127.0.0.1", {}},
          {"port", std::to_string(tools::testing::pg_port()), {}},
          {"database", db, {}},
          {"login", "postgres", {}},
          {"password", "", {}}};
}

TEST(VerticaSourceUnits, TextsAndTime) {
  EXPECT_EQ(vertica_source::BuildDSN({{"login", "a@b", {}}, {"password", "p/q", {}}}), "vertica://a%40b:p%2Fq@:/");
  EXPECT_EQ(vertica_source::PageSql("q", "a\"b", kSortAsc, 0, 5), "select * from (q) t order by \"a\"\"b\" asc ");
  EXPECT_EQ(vertica_source::Convert(Value("14:30:00"), "TIME"), Value("14:30:00"));
  TimeInstant t;
  t.seconds = 14 * 3600 + 30 * 60;
  EXPECT_EQ(vertica_source::Convert(Value(t), "TIMETZ"), Value("14:30:00"));
}

// The ODBC reader's date-time text (Vertica's TIMESTAMPTZ, SQL Server's DATETIMEOFFSET): an offset after
// the time is applied and kept.
TEST(VerticaSourceUnits, OdbcTimestampOffsets) {
  constexpr int64_t kBase = 1704164645;  // 2024-01-02 03:04:05 UTC
  struct Case {
    std::string text;
    int64_t seconds;
    uint32_t nanos;
    int32_t offset;
    std::string zone;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {"2024-01-02 03:04:05", kBase, 0, 0, "UTC"},
           {"2024-01-02 03:04:05.25", kBase, 250'000'000, 0, "UTC"},
           {"2024-01-02 05:04:05+02", kBase, 0, 7200, "+02:00"},
           {"2024-01-02 08:34:05.5+05:30", kBase, 500'000'000, 19800, "+05:30"},
           {"2024-01-01 19:04:05.1234567 -08:00", kBase, 123'456'700, -28800, "-08:00"},
           {"2024-01-01 19:04:05-0800", kBase, 0, -28800, "-08:00"},
           {"2024-01-02 03:04:05+00", kBase, 0, 0, "UTC"},
           {"2024-01-02 03:04:05Z", kBase, 0, 0, "UTC"},
           {"2024-01-02", kBase - 3 * 3600 - 4 * 60 - 5, 0, 0, "UTC"},
       }) {
    // clang-format on
    auto v = db_plugins::odbc::ParseTimestamp(c.text);
    auto t = v.get_if<TimeInstant>();
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
    EXPECT_EQ(t->zone, c.zone) << c.text;
  }
}

TEST(VerticaSource, WithoutDriverConnectFails) {
  ::unsetenv("KV_VERTICA_ODBC_DRIVER");
  PluginProcess p("vertica-source");
  ASSERT_TRUE(p.ok());
  auto info = p.call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "1.1.0\n");
  auto st = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields("x")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("Can't open lib"), std::string::npos)
      << st.error().what();  // the driver manager's error
}

TEST(VerticaSource, GenericPathOverAnOdbcDriver) {
  tools::testing::PgDatabase db;
  ASSERT_TRUE(
      db.connect()->exec(::tools::testing::test_ctx(), "create table t (id int, at time, bin bytea, n numeric(6,2))"));
  ASSERT_TRUE(db.connect()->exec(::tools::testing::test_ctx(),
                                 "insert into t select g, '14:30:00', '\\x00', 1.5 from generate_series(1, 12) g"));
  ::setenv("KV_VERTICA_ODBC_DRIVER", "PostgreSQL Unicode", 1);
  PluginProcess p("vertica-source");
  ::unsetenv("KV_VERTICA_ODBC_DRIVER");
  ASSERT_TRUE(p.ok());
  auto check = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name())});
  ASSERT_TRUE(check) << check.error().what();
  db_plugins::testing::ExpectPortFieldChecked(p, fields(db.name()));
  std::vector<FieldValue> q = {{"sql", "select * from t", {}}};
  auto cols = p.call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(db.name()), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)));
  EXPECT_EQ(names, (std::vector<std::string>{"id:INT:1", "at:TIME:0", "n:NUMERIC:1"}));
  auto page = p.call<MsTransportGetRowsResponse>(
      "GetRows", MsTransportGetRowsRequest{fields(db.name()), q, 5, 5, "id", kSortDesc});
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 12);
  ASSERT_EQ(page->Rows.size(), 5u);
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{7}));
  EXPECT_EQ(page->Rows[0].at("at"), Value("14:30:00"));
  EXPECT_FALSE(page->Rows[0].contains("bin"));

  // A query that tries to close the wrapper and run a second statement.
  auto hostile = p.call<MsTransportGetRowsResponse>(
      "GetRows",
      MsTransportGetRowsRequest{fields(db.name()), {{"sql", "select 1) t; drop table t; --", {}}}, 5, 0, "", 0});
  EXPECT_FALSE(hostile);
  EXPECT_TRUE(db.connect()->exec(::tools::testing::test_ctx(), "select 1 from t limit 1"));

  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db.name()), "select * from t", 5))));
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  ASSERT_EQ(recv->chunks.size(), 3u);
  EXPECT_EQ(recv->chunks[2].ProgressCurrent, 12);
  EXPECT_EQ(recv->chunks[0].Rows[0].at("at"), Value("14:30:00"));
  EXPECT_FALSE(recv->chunks[0].Rows[0].contains("bin"));
}

}  // namespace
