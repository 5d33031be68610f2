/*
 * Exercises the connectors and the list helpers against live databases, because matching, escaping
 * and array binding depend on the server that runs the SQL. The helper tests run once per dialect:
 * a database is opened through ConnectDB, filled with six rows and queried, and the returned ids
 * are compared. Paths that end the process run as death tests in a child process; the other tests
 * inspect the opened handle, its log, its clock and the Redis client. A Status converts to true on
 * success, so a true err means no error.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace db_connector;
namespace tt = tools::testing;
using tools::db::Dialect;

namespace {

// Keeps a test database alive together with the handle connected to it. Members are destroyed in
// reverse order, so db, declared last, goes before the database object it uses.
struct Opened {
  std::unique_ptr<tt::PgDatabase> pg;
  std::unique_ptr<tt::MariaDatabase> my;
  std::unique_ptr<tt::SqliteFile> lite;
  std::shared_ptr<DB> db;
};

Opened open(Dialect d) {
  Opened o;
  if (d == Dialect::Postgres) {
    o.pg = std::make_unique<tt::PgDatabase>();
    o.db = ConnectDB("postgres", o.pg->dsn());
  } else if (d == Dialect::Mysql) {
    o.my = std::make_unique<tt::MariaDatabase>();
    o.db = ConnectDB("mysql", o.my->dsn());
  } else {
    o.lite = std::make_unique<tt::SqliteFile>();
    o.db = ConnectDB("sqlite", o.lite->path());
  }
  return o;
}

// Collects the id column in row order. A failed query marks the test as failed before the empty
// list is returned, so an expectation of no rows cannot pass on an error.
std::vector<int64_t> ids(const tools::platform::Result<tools::db::QueryResult>& r) {
  std::vector<int64_t> out;
  if (!r) {
    ADD_FAILURE() << r.error().what();
    return out;
  }
  for (const auto& row : r->rows) out.push_back(row.get<int64_t>("id").value());
  return out;
}

class QueryFunctionsOnServers : public ::testing::TestWithParam<Dialect> {};

TEST_P(QueryFunctionsOnServers, ConditionsSelectTheRightRows) {
  Opened o = open(GetParam());
  auto& pool = *o.db->pool();
  std::string text = GetParam() == Dialect::Mysql ? "varchar(100)" : "text";
  ASSERT_TRUE(
      pool.exec_script(::tools::testing::test_ctx(), "CREATE TABLE items (id bigint PRIMARY KEY, owner bigint, name " +
                                                         text + ", description " + text + ", create_date bigint)"));
  struct Item {
    int64_t id, owner;
    const char* name;
    const char* description;
  };
  // create_date is bound to the id, so newest first means 6, 5, 4 and so on. Row 2 is the decoy
  // for row 1: a search for the start of row 1 finds it only if % and _ act as wildcards. Row 5
  // holds a single backslash.
  const Item items[] = {
      {1, 1, "50%_a plan", "x"},     {2, 1, "50xxA", "x"},       {3, 1, "tABle", "nothing"},
      {4, 2, "zz", "has AB inside"}, {5, 2, "back\\slash", "y"}, {6, 1, "other", "other"},
  };
  for (const auto& it : items)
    ASSERT_TRUE(pool.exec(::tools::testing::test_ctx(), "INSERT INTO items VALUES (?, ?, ?, ?, ?)",
                          {it.id, it.owner, it.name, it.description, it.id}));
  Query base = o.db->query("items");
  Query q = base.order("id");

  // The bound pattern is %50\%\_a%, escaped and lowered. Without the escapes row 2 would match
  // too: 50xxa has an x for %, an x for _ and then the a.
  EXPECT_EQ(ids(ILikeByKey(q, "name", "50%_A").find(::tools::testing::test_ctx(), pool)), (std::vector<int64_t>{1}))
      << "% and _ are literal";
  EXPECT_EQ(ids(ILikeByKey(q, "name", "50").find(::tools::testing::test_ctx(), pool)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(ILikeByKey(q, "name", "k\\s").find(::tools::testing::test_ctx(), pool)), (std::vector<int64_t>{5}))
      << "a backslash is literal";
  EXPECT_EQ(ids(ILikeByKey(q, "name", "").find(::tools::testing::test_ctx(), pool)).size(), 6u);

  std::vector<uint64_t> none, some{4, 2, 99};
  EXPECT_TRUE(ids(InByKey(q, "id", &none).find(::tools::testing::test_ctx(), pool)).empty())
      << "an empty list matches nothing";
  EXPECT_EQ(ids(InByKey(q, "id", static_cast<std::vector<uint64_t>*>(nullptr)).find(::tools::testing::test_ctx(), pool))
                .size(),
            6u);
  EXPECT_EQ(ids(InByKey(q, "id", &some).find(::tools::testing::test_ctx(), pool)), (std::vector<int64_t>{2, 4}));

  // "Ab" in name or description, and (AND) owner 1: item 4 matches the group but not the owner.
  Query owned = q.where("owner = ?", {1});
  // Renders as owner = ? AND (name test OR description test). Without the parentheses AND would
  // bind first and item 4 would come in through its description.
  EXPECT_EQ(ids(SearchByKeys(base, owned, "Ab", {"name", "description"}).find(::tools::testing::test_ctx(), pool)),
            (std::vector<int64_t>{3}));
  EXPECT_EQ(ids(SearchByKeys(base, q, "Ab", {"name", "description"}).find(::tools::testing::test_ctx(), pool)),
            (std::vector<int64_t>{3, 4}));

  EXPECT_EQ(ids(OrderBy(base, "name; DROP TABLE items", "").limit(2).find(::tools::testing::test_ctx(), pool)),
            (std::vector<int64_t>{6, 5}))
      << "not a plain column: create_date DESC";
  // Names descending are zz, tABle, other, back\slash and the two starting with 50; skipping one
  // and taking two leaves ids 3 and 6. The first letters are lower case and distinct, so collation
  // differences do not matter.
  EXPECT_EQ(ids(OrderBy(base, "name", "DESC").limit(2).offset(1).find(::tools::testing::test_ctx(), pool)),
            (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(ILikeByKey(base, "description", "x").count(::tools::testing::test_ctx(), pool).value(), 2);
}

INSTANTIATE_TEST_SUITE_P(AllClients, QueryFunctionsOnServers,
                         ::testing::Values(Dialect::Postgres, Dialect::Sqlite, Dialect::Mysql),
                         [](const auto& info) { return std::string(tools::db::dialect_name(info.param)); });

TEST(ConnectDB, UnsupportedKindsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* kind : {"Postgres", "POSTGRES", "sqlite3", ""}) {
    // Kinds match by exact name, so a different case fails as well. The pattern is searched in the
    // child's standard error, where the stamped line goes.
    std::string pattern =
        std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Structure DB driver `") + kind + "` type unsupported\n$";
    EXPECT_EXIT(ConnectDB(kind, "whatever"), ::testing::ExitedWithCode(1), ::testing::ContainsRegex(pattern)) << kind;
  }
  EXPECT_EXIT(ConnectDB("sqlite", ":memory:", {[](Config&) -> Status { return tools::platform::fail("bad option"); }}),
              ::testing::ExitedWithCode(1), "bad option");
}

TEST(ConnectDB, OpenFailuresEndTheProcessWithTheErrorOnStdout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string bad_pg = "host=127.0.0.1 port=" + std::to_string(tt::pg_port()) + " user=postgres dbname=kv_none_here";
  // Death tests match standard error only, while open errors go to standard output, so this checks
  // just the exit status. The message is checked through OpenDB, which returns it.
  EXPECT_EXIT(ConnectDB("postgres", bad_pg), ::testing::ExitedWithCode(1), "");
  auto r = OpenDB("postgres", bad_pg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("kv_none_here"), std::string::npos);
  EXPECT_FALSE(OpenDB("mysql", "not a dsn"));
  EXPECT_FALSE(OpenDB("sqlite", "/no/such/folder/x.db"));
  EXPECT_EXIT(ConnectDB("mysql", "kv:wrong@tcp(127.0.0.1:" + std::to_string(tt::mariadb_port()) + ")/"),
              ::testing::ExitedWithCode(1), "");
}

TEST(ConnectDB, SqliteForeignKeysAndOptionsInOrder) {
  tt::SqliteFile f;
  std::vector<std::string> order;
  auto db = ConnectDB("sqlite", f.path(),
                      {[&](Config& c) -> Status {
                         order.push_back("first");
                         c.pool.max_open = 1;
                         return {};
                       },
                       [&](Config& c) -> Status {
                         order.push_back("second:" + std::to_string(c.pool.max_open));
                         return {};
                       }});
  // Options run in list order on one Config, so the second sees the max_open of 1 that the first
  // has set.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second:1"}));
  // SQLite normally leaves foreign keys off on a new connection, so 1 shows that the connector
  // switched them on.
  auto fk = db->pool()->query_row(::tools::testing::test_ctx(), "PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->values()[0], tools::db::Value(1));
  EXPECT_EQ(db->dialect(), Dialect::Sqlite);
}

TEST(ConnectDB, StatementLogGoesWhereTheCallerSays) {
  tt::SqliteFile f;
  auto db = ConnectDB("sqlite", f.path());
  std::vector<std::string> lines;
  db->logger()->set_writer([&](std::string_view s) { lines.emplace_back(s); });
  ASSERT_TRUE(db->pool()->query(::tools::testing::test_ctx(), "SELECT 1"));
  EXPECT_FALSE(db->pool()->query_row(::tools::testing::test_ctx(), "SELECT 1 WHERE 0"));  // no rows: not logged
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(db->pool()->query(::tools::testing::test_ctx(), "SELECT * FROM missing_table"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no such table: missing_table"), std::string::npos);
  // The log line names the calling source file, so renaming this file breaks the check.
  EXPECT_NE(lines[0].find("connect_test.cpp:"), std::string::npos) << lines[0];
}

TEST(ConnectDB, TimestampsAreUtcWhateverTheZone) {
  struct ZoneBack {
    ~ZoneBack() { tzset(); }  // runs after tz below has put the variable back
  } zone_back;
  // Tokyo is nine hours ahead of UTC: 23:30 on 1 March would show as 08:30 on 2 March if local
  // time slipped in, changing the date as well.
  tt::ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  tt::PgDatabase pg;
  auto clock = std::make_shared<tools::platform::ManualClock>(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) +
                                                              std::chrono::hours(23) + std::chrono::minutes(30));
  auto db = ConnectDB("postgres", pg.dsn(), {[clock](Config& c) -> Status {
                        c.clock = clock;
                        return {};
                      }});
  // SET TimeZone holds for one session, so one connection is kept for all the statements; the pool
  // could hand out another.
  auto c = db->pool()->acquire(::tools::testing::test_ctx());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(),
                                "SET TimeZone = 'Asia/Tokyo'; CREATE TABLE m (create_date timestamp)"));
  ASSERT_TRUE((*c)->exec(::tools::testing::test_ctx(), "INSERT INTO m VALUES (?)", {db->now().to_db().value()}));
  // The cast makes the server format the value, so no client-side time conversion can hide a
  // shift.
  auto row = (*c)->query_row(::tools::testing::test_ctx(), "SELECT create_date::text AS t FROM m");
  ASSERT_TRUE(row) << row.error().what();
  EXPECT_EQ(row->get<std::string>("t").value(), "2024-03-01 23:30:00");
  EXPECT_EQ(db->now().format_rfc3339().value(), "2024-03-01T23:30:00Z");
}

TEST(ConnectRedis, PingsAndReturnsTheClientEvenOnFailure) {
  tt::RedisDb rdb;
  auto [client, err] = ConnectRedis(tt::kHost, std::to_string(tt::redis_port()), "", "", rdb.index());
  ASSERT_TRUE(err) << err.error().what();
  // Written through the new client and read through the fixture's own, the key is found only if
  // both use the same database index.
  ASSERT_TRUE(client->set(::tools::testing::test_ctx(), "k", "v"));
  EXPECT_EQ(rdb.client()->get(::tools::testing::test_ctx(), "k").value(), "v") << "the database index is used";

  ::testing::internal::CaptureStderr();
  auto [down, derr] = ConnectRedis(tt::kHost, "1", "", "", 0);
  std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(down, nullptr);
  ASSERT_FALSE(derr);
  EXPECT_NE(err_text.find("Cannot Ping: "), std::string::npos) << err_text;
  EXPECT_EQ(err_text.back(), '\n');
  EXPECT_FALSE(down->get(::tools::testing::test_ctx(), "k")) << "later commands fail while the server is away";
}

}  // namespace
