// The DSN codec over the strings the SQL plug-ins build (fields query-escaped: a blank as "+", "@ : / ? &"
// as percent escapes), and its refusals.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/connections/dsn.hpp"

using namespace cache_connector::connections;

TEST(DsnCodec, ReadsThePluginForms) {
  // postgres://login:password@host:port/database with "p w@:/?&" as password and "my db" as database.
  auto pg = PostgresConnInfo("postgres://us+er:p+w%40%3A%2F%3F%26@127.0.0.1:5432/my+db", "Kestrovane");
  ASSERT_TRUE(pg.has_value()) << pg.error().what();
  EXPECT_EQ(*pg,
            "host='127.0.0.1' port=5432 dbname='my db' user='us er' password='p w@:/?&' "
            "application_name='Kestrovane'");
  auto pgq = PostgresConnInfo("postgresql://u:@h:1/d?sslmode=require", "Kestrovane");
  ASSERT_TRUE(pgq.has_value()) << pgq.error().what();
  EXPECT_NE(pgq->find("sslmode='require'"), std::string::npos);
  EXPECT_NE(pgq->find("application_name='Kestrovane'"), std::string::npos);
  EXPECT_NE(pgq->find("password=''"), std::string::npos);
  EXPECT_EQ(*PostgresConnInfo("postgres://u:it's\\@h:1/d", ""),
            "host='h' port=1 dbname='d' user='u' password='it\\'s\\\\'");

  auto ms = SqlServerOdbc("sqlserver://sa:p%3Bw%7D@10.0.0.1:1433?database=sales+db");
  ASSERT_TRUE(ms.has_value()) << ms.error().what();
  EXPECT_EQ(*ms,
            "Driver=FreeTDS;Server=10.0.0.1;Port=1433;Database=sales db;Uid=sa;Pwd={p;w}}};"
            "TDS_Version=7.4;ClientCharset=UTF-8;");
  auto v = VerticaOdbc("vertica://dbadmin:@127.0.0.1:5433/VMart", "Vertica");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "Driver=Vertica;Servername=127.0.0.1;Port=5433;Database=VMart;UID=dbadmin;PWD={};");

  auto ch = ClickHouseOptions("clickhouse://reader:s%40cret@127.0.0.1:8123/analytics?dial_timeout=5s");
  ASSERT_TRUE(ch.has_value()) << ch.error().what();
  EXPECT_EQ(ch->url, "http://127.0.0.1:8123");
  EXPECT_EQ(ch->user, "reader");
  EXPECT_EQ(ch->password, "s@cret");
  EXPECT_EQ(ch->database, "analytics");
  EXPECT_EQ(ClickHouseOptions("clickhouse://@h:9/db")->user, "default");

  auto my = MysqlDsn("root:p@ss@tcp(127.0.0.1:3306)/shop?charset=utf8mb4&parseTime=True&loc=Local");
  ASSERT_TRUE(my.has_value()) << my.error().what();
  EXPECT_EQ(my->password, "p@ss");
  EXPECT_EQ(my->dbname, "shop");
}

// Every libpq sslmode is passed on; those that do not ask for TLS give a warning without the password.
TEST(DsnCodec, EverySslmodeOfLibpqWithAWarningForThePlainOnes) {
  const std::vector<std::pair<std::string, bool>> cases{{"disable", true},    {"allow", true},
                                                        {"prefer", false},    {"require", false},
                                                        {"verify-ca", false}, {"verify-full", false}};
  for (const auto& [mode, plain] : cases) {
    const std::string dsn = "postgres://u:s3cret@127.0.0.1:5432/db?sslmode=" + mode;
    auto ci = PostgresConnInfo(dsn, "");
    ASSERT_TRUE(ci.has_value()) << mode << ": " << ci.error().what();
    EXPECT_NE(ci->find("sslmode='" + mode + "'"), std::string::npos) << *ci;
    const auto warning = PostgresTlsWarning(dsn);
    EXPECT_EQ(!warning.empty(), plain) << mode << ": " << warning;
    if (plain) {
      EXPECT_EQ(warning, "postgres: sslmode=" + mode + ": the connection to 127.0.0.1:5432 may go unencrypted");
    }
    EXPECT_EQ(warning.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(PostgresTlsWarning("postgres://u:p@h:1/db"), "");
}

TEST(DsnCodec, RefusesWhatCouldRedirectOrReconfigure) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"host with a slash", "postgres://u:p@evil/x:1/db"},
      {"host with ?", "clickhouse://u:p@h%3F:1/db"},
      {"host with @ after decoding is fine, raw # is not", "postgres://u:p@h#x:1/db"},
      {"port not a number", "postgres://u:p@h:54x/db"},
      {"port out of range", "sqlserver://u:p@h:70000?database=d"},
      {"unknown postgres parameter", "postgres://u:p@h:1/db?options=-c%20search_path%3Devil"},
      {"sslmode outside libpq's values", "postgres://u:p@h:1/db?sslmode=off"},
      {"unknown sqlserver parameter", "sqlserver://u:p@h:1?database=d&encrypt=disable"},
      {"vertica parameters", "vertica://u:p@h:1/db?TLSmode=none"},
      {"unknown clickhouse parameter", "clickhouse://u:p@h:1/db?readonly=0"},
      {"wrong scheme", "mysql://u:p@h:1/db"},
      {"bad escape", "postgres://u:p%zz@h:1/db"},
  };
  for (const auto& [what, dsn] : cases) {
    Result<std::string> r = tools::platform::fail("unset");
    if (dsn.rfind("postgres", 0) == 0 || dsn.rfind("mysql", 0) == 0) r = PostgresConnInfo(dsn, "Kestrovane");
    else if (dsn.rfind("sqlserver", 0) == 0) r = SqlServerOdbc(dsn);
    else if (dsn.rfind("vertica", 0) == 0) r = VerticaOdbc(dsn, "Vertica");
    else if (auto o = ClickHouseOptions(dsn)) r = o->url;
    else r = tools::platform::fail(o.error());
    ASSERT_FALSE(r.has_value()) << what << ": " << *r;
    EXPECT_EQ(r.error().what().find("p%zz"), std::string::npos) << what;
  }
  for (const char* my : {"u:p@tcp(h:3306)/db?sql_mode=ANSI", "u:p@unix(/tmp/s)/db", "u:p@tcp(h/x:3306)/db"})
    EXPECT_FALSE(MysqlDsn(my).has_value()) << my;
}
