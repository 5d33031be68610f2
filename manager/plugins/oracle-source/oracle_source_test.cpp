// oracle-source: the texts and conversions as case tables; the executable without the client library.

#include <gtest/gtest.h>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "manager/plugins/oracle-source/db_connector.hpp"

namespace {

using namespace service;

TEST(OracleSourceUnits, TextsAndConversions) {
  EXPECT_EQ(oracle_source::PageSql("q", "a", kSortDesc, 10, 20),
            "select * from (q) t order by \"a\" desc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY ");
  EXPECT_EQ(oracle_source::PageSql("q", "", 0, 0, 20), "select * from (q) t ");
  struct Case {
    int64_t ns;
    std::string want;
  };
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
  EXPECT_EQ(oracle_source::Convert(Value(Bytes{"ab"}), "RAW", false), Value("ab"));
  EXPECT_EQ(oracle_source::Convert(Value(int64_t{1'500'000'000}), "INTERVAL DAY TO SECOND", false), Value("1.5s"));
  EXPECT_TRUE(oracle_source::Excluded("BLOB"));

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

TEST(OracleSource, WithoutClientLibrary) {
  db_plugins::testing::PluginProcess p("oracle-source");
  ASSERT_TRUE(p.ok());
  auto st = p.call<std::string>("CheckConnection", MsTransportConnectRequest{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("libclntsh"), std::string::npos) << st.error().what();
  auto dsn = p.call<MsTransportGetDSNResponse>("GetDSN", MsTransportGetDSNRequest{});
  ASSERT_FALSE(dsn);
  EXPECT_EQ(dsn.error().what(), "panic recovery");
  auto info = p.call<MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);  // still serving
  EXPECT_EQ(info->ConnectFields.at(2).Help.at(1).Value, "The field must specify database Service Name");
}

}  // namespace
