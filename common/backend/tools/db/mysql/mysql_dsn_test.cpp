/*
 * Checks parse_mysql_dsn on strings alone, without a server: one long DSN that uses most of the
 * syntax, a table of short ones that lean on the defaults, a socket address, and a list that must
 * be refused.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/mysql/mysql_dsn.hpp"

using namespace tools::db::mysql;
using namespace std::chrono_literals;

TEST(MysqlDsn, ParsesTheDriverSyntax) {
  // The password holds both '@' and ':', the database name an escaped slash, and the sql_mode
  // value escaped quotes that must survive as part of the value.
  auto d = parse_mysql_dsn(
      "app:p@ss:w@rd@tcp(db.local:3307)/meta%2Fx?charset=utf8,latin1&parseTime=true&timeout=1.5s"
      "&readTimeout=30s&loc=Local&sql_mode=%27ANSI%27");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->user, "app");
  EXPECT_EQ(d->password, "p@ss:w@rd");
  EXPECT_EQ(d->net, "tcp");
  EXPECT_EQ(d->host, "db.local");
  EXPECT_EQ(d->port, 3307);
  EXPECT_EQ(d->dbname, "meta/x");
  EXPECT_EQ(d->charset, "utf8");
  EXPECT_TRUE(d->parse_time);
  EXPECT_EQ(d->connect_timeout, 1500ms);
  EXPECT_EQ(d->read_timeout, 30000ms);
  EXPECT_EQ(d->loc, "Local");
  EXPECT_EQ(d->system_vars.at("sql_mode"), "'ANSI'");

  struct Case {
    const char* dsn;
    const char* user;
    const char* host;
    int port;
    const char* db;
  };
  // Covers empty credentials, a missing port, a bracketed IPv6 host, an empty password and a '?'
  // with nothing after it.
  const Case ok[] = {
      {"/db", "", "127.0.0.1", 3306, "db"},
      {"root@/", "root", "127.0.0.1", 3306, ""},
      {"u:p@tcp(10.0.0.1)/d", "u", "10.0.0.1", 3306, "d"},
      {"u@tcp([::1]:3310)/d?", "u", "::1", 3310, "d"},
      {"u:@tcp(h:1)/d", "u", "h", 1, "d"},
  };
  for (const auto& c : ok) {
    auto r = parse_mysql_dsn(c.dsn);
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().what();
    EXPECT_EQ(r->user, c.user) << c.dsn;
    EXPECT_EQ(r->host, c.host) << c.dsn;
    EXPECT_EQ(r->port, c.port) << c.dsn;
    EXPECT_EQ(r->dbname, c.db) << c.dsn;
  }
  auto sock = parse_mysql_dsn("u@unix(/run/mysqld.sock)/d");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->socket, "/run/mysqld.sock");

  // Each string breaks one rule, such as an unclosed address, a port above 65535, an unknown
  // network or a broken escape.
  for (const char* bad : {"no-slash", "u@tcp(h:1/d", "u@tcp(h:99999)/d", "u@quic(h)/d", "/d?timeout=soon",
                          "/d?parseTime=yes", "/d?novalue", "/d?bad;name=1", "/d%zz"})
    EXPECT_FALSE(parse_mysql_dsn(bad)) << bad;
}
