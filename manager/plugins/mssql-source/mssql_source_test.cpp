// mssql-source: ORDER BY handling as case tables; the executable through FreeTDS to a closed port and to
// a listener that never answers; its statements over the PostgreSQL ODBC driver (no SQL Server here).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/mssql-source/dialect.hpp"

namespace {

using namespace service;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;

// Each row pins how takeOutOrderBy splits a query into rest, sort and order, with the comparison
// made on exact text, blanks included.
TEST(MssqlOrderBy, TakeOut) {
  struct Case {
    std::string q, rest, sort;
    SortOrder order;
  };
  // Where the direction ends up depends on the line break. "order by a desc" on one line gives
  // sort "a desc" and leaves order at kSortAsc, while "order by a", a newline and "desc" gives
  // sort "a" and order kSortDesc. Code that writes the outer ORDER BY has to honour both forms.
  std::vector<Case> cases = {
      {"select a, b from x order by a desc", "select a, b from x", "a desc", kSortAsc},
      {"select a, b from x order by a\ndesc", "select a, b from x", "a", kSortDesc},
      {"select a from x order by a, b", "select a from x, b", "a", kSortAsc},
      {"select a from x order by t.a", "select a from x.a", "t", kSortAsc},
      {"select a from x order by [a]", "select a from x[a]", "", kSortAsc},
      {"select a from x", "select a from x", "", kSortAsc},
      {"select a from x order by a\nunion select a from y order by a", "select a from x\nunion select a from y", "a",
       kSortAsc},
  };
  for (auto& c : cases) {
    auto t = mssql_source::takeOutOrderBy(c.q);
    EXPECT_EQ(t.rest, c.rest) << c.q;
    EXPECT_EQ(t.sort, c.sort) << c.q;
    EXPECT_EQ(t.order, c.order) << c.q;
  }
  // Two ORDER BY on one line are refused, while the same union split over two lines passes. A
  // Status reads as false when it holds an error.
  EXPECT_FALSE(mssql_source::noMoreOneOrderByCheck("select a from x order by a union select a from y order by a"));
  EXPECT_TRUE(mssql_source::noMoreOneOrderByCheck("select a from x order by a\nunion select a from y order by a"));
}

// Compares the whole generated statement, so a change of spacing or of ROW and ROWS in PageSql
// shows up here.
TEST(MssqlOrderBy, PageText) {
  struct Case {
    std::string q, col;
    SortOrder order;
    int64_t limit, offset;
    std::string want;
  };
  // An empty col falls back to the query's own sort, as in "ORDER BY amount desc". A given col
  // replaces it: "region" leaves no trace of "amount desc". The name "a]b" becomes [a]]b], its
  // closing bracket doubled. With no sort at all the text says ORDER BY (SELECT NULL), because SQL
  // Server takes OFFSET and FETCH only after an ORDER BY.
  std::vector<Case> cases = {
      {"select * from sales order by amount\ndesc", "", 0, 30, 0,
       "SELECT * FROM (select * from sales) t ORDER BY amount desc OFFSET 0 ROW FETCH NEXT 30 ROWS ONLY"},
      {"select * from sales order by amount desc", "region", kSortAsc, 30, 60,
       "SELECT * FROM (select * from sales) t ORDER BY [region] OFFSET 60 ROWS FETCH NEXT 30 ROWS ONLY"},
      {"select * from sales", "a]b", kSortDesc, 0, 0,
       "SELECT * FROM (select * from sales) t ORDER BY [a]]b] desc OFFSET 0 ROW FETCH NEXT 0 ROWS ONLY"},
      {"select * from sales", "", 0, 30, 0,
       "SELECT * FROM (select * from sales) t ORDER BY (SELECT NULL) OFFSET 0 ROW FETCH NEXT 30 ROWS ONLY"},
  };
  for (auto& c : cases) {
    auto sql = mssql_source::PageSql(c.q, c.col, c.order, c.limit, c.offset);
    // Stops the test before the dereference below when PageSql returned an error.
    ASSERT_TRUE(sql) << c.q;
    EXPECT_EQ(*sql, c.want);
  }
  auto twice = mssql_source::PageSql("select a from x order by a union select a from y order by a", "", 0, 5, 0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().what(), mssql_source::kTooManyOrderBy);
  // The DSN is a URL, so field values are escaped: "p&w" turns into p%26w and the blank in "a b"
  // into a plus sign.
  EXPECT_EQ(mssql_source::BuildDSN({{"login", "sa", {}},
                                    {"password", "p&w", {}},
                                    {"host", "h", {}},
                                    {"port", "1433", {}},
                                    {"database", "a b", {}}}),
            "sqlserver://sa:p%26w@h:1433?database=a+b");
}

// The fixed password is the text that ThroughFreeTds searches for in error messages, so change
// both together.
std::vector<FieldValue> fields(int port, const std::string& db = "master", const std::string& login = "sa") {
  return {{"host", "127.0.0.1", {}},
          {"port", std::to_string(port), {}},
          {"database", db, {}},
          {"login", login, {}},
          {"password", "secret-pw", {}}};
}

// A loopback port that accepts connections and never answers; closed_port() one that refuses them.
struct Silent {
  int fd = -1, port = 0;
  // Nothing calls accept. The listen backlog lets the kernel finish the handshake, so a client
  // gets its connection and then waits for bytes that do not come.
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // An in and out argument: getsockname needs the size of the buffer on entry.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
};

// The port was free a moment ago, so a connection to it is refused as long as no other process
// takes it in between.
int closed_port() {
  Silent s;
  return s.port;  // closed again when s ends
}

// Checks that two kinds of failed connection stay distinguishable: a refused one must not be
// reported as a timeout, and a silent server must be.
TEST(MssqlSource, ThroughFreeTds) {
  PluginProcess p("mssql-source");
  ASSERT_TRUE(p.ok());
  auto refused = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(closed_port())});
  ASSERT_FALSE(refused);
  // The message may quote the driver's text, but not the password from fields().
  EXPECT_EQ(refused.error().what().find("secret-pw"), std::string::npos) << refused.error().what();
  EXPECT_NE(refused.error().what(), db_plugins::kConnectTimeoutError);

  Silent silent;
  auto slow = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(silent.port)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().what(), db_plugins::kConnectTimeoutError);
  EXPECT_TRUE((p.call<MsTransportInfoResponse>("Info", std::string())));  // still serving

  auto dl = p.call<MsTransportDatasetListResponse>("DatasetList", MsTransportDatasetListRequest{});
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().what(), "panic recovery");
}

// The paging text with OFFSET and FETCH NEXT is also valid in PostgreSQL, which lets the generated
// statements run for real.
TEST(MssqlSource, StatementsOverAnotherOdbcDriver) {
  tools::testing::PgDatabase db;
  ASSERT_TRUE(
      db.connect()->exec(::tools::testing::test_ctx(), "create table sales (id int, amount numeric(8,2), img bytea)"));
  // Rows 1 to 12 have amount id + 0.5, so sorting by amount descending starts at id 12.
  ASSERT_TRUE(db.connect()->exec(::tools::testing::test_ctx(),
                                 "insert into sales select g, g + 0.5, '\\x00' from generate_series(1, 12) g"));
  ::setenv("KV_MSSQL_ODBC_DRIVER", "PostgreSQL Unicode", 1);
  // The variable is set only around the start, so the plugin inherits it and later tests in this
  // process do not see it.
  PluginProcess p("mssql-source");
  ::unsetenv("KV_MSSQL_ODBC_DRIVER");
  ASSERT_TRUE(p.ok());
  auto f = fields(tools::testing::pg_port(), db.name(), "postgres");
  std::vector<FieldValue> q = {{"sql", "select * from sales order by amount\ndesc", {}}};
  auto page = p.call<MsTransportGetRowsResponse>("GetRows", MsTransportGetRowsRequest{f, q, 5, 0, "", 0});
  ASSERT_TRUE(page) << page.error().what();
  // Total counts the whole query, not the page of 5 rows.
  EXPECT_EQ(page->Total, 12);
  ASSERT_EQ(page->Rows.size(), 5u);
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{12}));  // the query's own sort, applied outside

  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(f, "select * from sales order by id", 10))));
  // The chunks reach the receiver apart from the reply, so the test waits for done and then reads
  // them under the receiver's mutex.
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  // Chunks of 10 split the 12 rows into 10 and 2, and ProgressCurrent adds up to 12 on the second.
  ASSERT_EQ(recv->chunks.size(), 2u);
  EXPECT_EQ(recv->chunks[1].ProgressCurrent, 12);
  EXPECT_EQ(recv->chunks[0].Rows[0].at("id"), Value(int64_t{1}));
}

}  // namespace
