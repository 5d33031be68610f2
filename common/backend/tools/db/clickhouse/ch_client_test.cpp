// The ClickHouse HTTP client against the test server: typed reads, JSONEachRow inserts, errors, and a
// context that ends a running statement.

#include <gtest/gtest.h>

#include <chrono>

#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/servers.hpp"

using namespace tools::db;
using namespace tools::db::clickhouse;
using tools::platform::Ctx;

namespace {

// A database of its own for each test, so tables named t cannot collide. The admin client names no
// database, so it can work before this one is created and while it is dropped.
struct ChDb {
  ChDb() : name(tools::testing::unique_name("kvt")) {
    auto admin = ChClient::open({.url = tools::testing::clickhouse_url()});
    if (!admin)
      tools::testing::server_unavailable("ClickHouse", "clickhouse", tools::testing::clickhouse_http_port(),
                                         admin.error().what());
    EXPECT_TRUE((*admin)->exec(Ctx(), "CREATE DATABASE " + name).has_value());
    // Opened only after CREATE DATABASE, since each request of this client, the opening ping
    // included, names the database in its URL.
    client = std::move(*ChClient::open({.url = tools::testing::clickhouse_url(), .database = name}));
    admin_ = std::move(*admin);
  }
  // The destructor body runs before the members are destroyed, so admin_ and name are still usable
  // here.
  ~ChDb() { (void)admin_->exec(Ctx(), "DROP DATABASE IF EXISTS " + name); }
  std::string name;
  std::unique_ptr<ChClient> client;

 private:
  std::unique_ptr<ChClient> admin_;
};

}  // namespace

TEST(ChClient, ReadsTypedRowsAndInsertsJsonRows) {
  ChDb db;
  ASSERT_TRUE(db.client
                  ->exec(Ctx(),
                         "CREATE TABLE t (id String, n Nullable(Int64), u UInt64, f Float64, s Nullable(String), "
                         "fx FixedString(4)) ENGINE = MergeTree() ORDER BY id")
                  .has_value());
  // Mixes what JSON must escape (quote, backslash, line break) with a two-byte UTF-8 character;
  // the line break would split the JSONEachRow line if it were sent raw.
  const std::string tricky = "quote ' back\\slash \"dq\" line\nbreak \xc3\xa9";
  ASSERT_TRUE(
      db.client
          ->insert_json_rows(Ctx(), "t",
                             {{{"id", "a"},
                               {"n", -9007199254740993LL},
                               {"u", 18446744073709551615ULL},
                               {"f", 1.5},
                               {"s", tricky},
                               {"fx", "ab"}},
                              {{"id", "b"}, {"n", nullptr}, {"u", 0}, {"f", 0}, {"s", nullptr}, {"fx", "abcd"}}})
          .has_value());
  auto rs = db.client->query(Ctx(), "SELECT id, n, u, f, s, fx FROM t ORDER BY id");
  ASSERT_TRUE(rs.has_value()) << rs.error().what();
  ASSERT_EQ(rs->size(), 2u);
  // The wrapper stays in db_type although the values are converted by the inner type.
  EXPECT_EQ((*rs->columns)[1].db_type, "Nullable(Int64)");
  EXPECT_EQ((*rs->columns)[5].db_type, "FixedString(4)");
  const auto& a = rs->rows[0];
  // The magnitude is 2^53 + 1, which a double cannot hold; a detour through floating point would
  // give -9007199254740992.
  EXPECT_EQ(*a[1].get_if<int64_t>(), -9007199254740993LL);
  // The largest uint64, out of range for a signed read.
  EXPECT_EQ(*a[2].get_if<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(*a[3].get_if<double>(), 1.5);
  EXPECT_EQ(*a[4].get_if<std::string>(), tricky);
  // FixedString(4) pads "ab" with two NUL bytes, so the expected string needs its explicit length.
  EXPECT_EQ(*a[5].get_if<std::string>(), std::string("ab\0\0", 4));
  EXPECT_TRUE(rs->rows[1][1].is_null());
  EXPECT_TRUE(rs->rows[1][4].is_null());
}

TEST(ChClient, ErrorsAndCancellation) {
  ChDb db;
  auto bad = db.client->query(Ctx(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().what().find("no_such_table"), std::string::npos) << bad.error().what();

  auto refused = ChClient::open({.url = tools::testing::clickhouse_url(), .user = "default", .password = "wrong-pw"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what().find("wrong-pw"), std::string::npos) << "the password is never shown";

  // Credentials travel as header lines: a line break or NUL would start a header of the client's choosing.
  struct Hostile {
    std::string user, password, want;
  };
  // Covers CRLF, a lone LF, a NUL and a lone CR. The third password is built with a length because
  // a literal would stop at the NUL.
  for (const auto& h : std::vector<Hostile>{
           {"default\r\nX-ClickHouse-Database: system", "", "user name"},
           {"default", "pw\nX-ClickHouse-User: admin", "password"},
           {"default", std::string("pw\0x", 4), "password"},
           {"default\r", "", "user name"},
       }) {
    // The form check comes before the ping, so these values are refused without a request.
    auto r = ChClient::open({.url = tools::testing::clickhouse_url(), .user = h.user, .password = h.password});
    ASSERT_FALSE(r.has_value()) << h.user;
    EXPECT_NE(r.error().what().find("the " + h.want + " holds a line break or a NUL byte"), std::string::npos)
        << r.error().what();
    // The message names the field but must not repeat its value; "password" itself does not
    // contain "pw".
    EXPECT_EQ(r.error().what().find("pw"), std::string::npos) << r.error().what();
  }

  const auto start = std::chrono::steady_clock::now();
  // Counting this many rows takes far longer than 300 ms, so the deadline passes during the
  // transfer and not before it.
  auto slow = db.client->query(Ctx().with_timeout(std::chrono::milliseconds(300)),
                               "SELECT count() FROM numbers(100000000000) WHERE sleepEachRow(0) = 0");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is<tools::platform::DeadlineExceeded>()) << slow.error().what();
  // The measured time includes the KILL QUERY request that post sends before it returns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The aborted call's handle went back to the idle list, so this ping can run on that same
  // handle.
  EXPECT_TRUE(db.client->ping(Ctx()).has_value()) << "the client is usable after a cancelled statement";
}
