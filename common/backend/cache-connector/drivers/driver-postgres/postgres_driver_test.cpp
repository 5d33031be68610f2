// The PostgreSQL driver's own operations on the project's server: table listing, batched inserts, typed
// bulk updates, and the connection replaced after a rename while other operations run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using common::Value;

namespace {

// Each test builds one of these, so it gets an engine connected to the database that the same
// object holds. A failed connect is recorded as a test failure carrying the error's text, because
// gtest's fatal assertions cannot be used in a constructor.
struct PgEngine {
  PgEngine() {
    auto e = driver_postgres::NewDriver(db.url(), "Kestrovane", nullptr);
    if (!e) ADD_FAILURE() << e.error().what();
    else engine = std::move(*e);
  }
  // The destructor body runs before any member is destroyed, so the engine disconnects while the
  // database object still exists.
  ~PgEngine() {
    if (engine) engine->Disconnect();
  }
  // Must stay declared before the engine: members are built in this order, so the URL is ready
  // when the constructor body asks for it, and they are destroyed in reverse.
  tools::testing::PgDatabase db;
  std::unique_ptr<EngineHandlersInterface> engine;
};

}  // namespace

TEST(PostgresDriver, TypesListingAndApplicationName) {
  PgEngine pg;
  auto& e = *pg.engine;
  EXPECT_EQ(e.GetAliasColumn(static_cast<ColumnType>(9)), "TEXT");
  // The arguments are offset first, then limit, while the SQL text names the limit first: 30 and
  // 15 give "limit 15 offset 30".
  EXPECT_EQ(e.AddOffsetLimit("q", 30, 15), "q limit 15 offset 30");
  EXPECT_EQ(e.AggregateFuncsImplemented().back(), "MEDIAN");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        e.CreateCollection(
             ::tools::testing::test_ctx(), fmt::format("collection_{}", i),
             {{"col_0", ColumnType::Number}, {"col_1", ColumnType::DateTime}, {"col_2", static_cast<ColumnType>(7)}})
            .has_value());
  // One table is skipped and one returned, so of collection_0 to collection_2 the page holds
  // collection_1, while the total beside it still counts all three.
  auto page = e.TableList(::tools::testing::test_ctx(), {1, 1});
  ASSERT_TRUE(page.has_value()) << page.error().what();
  EXPECT_EQ(page->second, 3);
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->first[0].Name, "collection_1");
  EXPECT_EQ(page->first[0].Scheme, "public");
  // Three columns were declared; the fourth is the id that CreateCollection adds by itself. A page
  // limit of one applies to tables, so it must not cut this column list.
  ASSERT_EQ(page->first[0].Columns.size(), 4u) << "a page of tables, each with all its columns";
  EXPECT_EQ(page->first[0].Columns[0].Name, "col_0");
  EXPECT_EQ(page->first[0].Columns[0].Type, "double precision");
  EXPECT_EQ(page->first[0].Columns[2].Type, "text");
  // The filter on pg_backend_pid() picks the session that runs this very query, so the name read
  // is the one the driver's own connection carries.
  auto app = e.SafeQuery(Ctx(), "select application_name from pg_stat_activity where pid = pg_backend_pid()");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->at(0).at("application_name").text(), "Kestrovane");
}

TEST(PostgresDriver, InsertManyBatchesAndUpdateManyCasts) {
  PgEngine pg;
  auto& e = *pg.engine;
  // Nine keys count as ten in the divisor: 65000 / (9 + 1) = 6500 rows in a batch.
  EXPECT_EQ(driver_postgres::Driver::BatchRows(9), 6500u);
  std::vector<Column> cols;
  for (int i = 0; i < 9; ++i)
    cols.push_back({fmt::format("col_{}", i), i == 8 ? ColumnType::DateTime : ColumnType::Number});
  ASSERT_TRUE(e.CreateCollection(::tools::testing::test_ctx(), "collection_1", cols).has_value());
  // 13001 is two full batches of 6500 and one row more, so both the batch boundary and a last
  // batch of a single row are exercised.
  std::vector<RowMap> rows(13001);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int i = 0; i < 8; ++i) rows[r][fmt::format("col_{}", i)] = Value{double(r)};
    rows[r]["col_8"] = Value{"2024-01-02 03:04:05"};
  }
  auto st = e.InsertMany(::tools::testing::test_ctx(), "collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 13001);
  // The batch size comes from the first row's key count, so an empty list has nothing to size by
  // and is refused with an error instead of counting as success.
  std::vector<RowMap> none;
  EXPECT_EQ(e.InsertMany(::tools::testing::test_ctx(), "collection_1", none).error().what(), "rows len < 1");

  // Every row was given its index in col_0, so the filter and the order fix which id is which: id0
  // holds 0 and id1 holds 1.
  auto two = e.SafeQuery(Ctx(), "select id::text as id from collection_1 where col_0 < 2 order by col_0");
  ASSERT_TRUE(two.has_value());
  const std::string id0 = two->at(0).at("id").text(), id1 = two->at(1).at("id").text();
  // The two rows name different columns, and the call writes the union of them: col_0, col_8 and
  // col_1 for both ids. Numbers and date-times are passed as text here, and the server reads them
  // as each column's type.
  st = e.UpdateMany(
      ::tools::testing::test_ctx(), "collection_1", {id0, id1},
      {{{{"col_0", ColumnType::Number}, Value{"1.5"}}, {{"col_8", ColumnType::DateTime}, Value{"2030-01-01 00:00:00"}}},
       {{{"col_1", ColumnType::Number}, Value{"7"}}}});
  ASSERT_TRUE(st.has_value()) << st.error().what();
  // The first id did not name col_1, so its NULL there sorts it first and the second id, with 7,
  // comes after it.
  auto after =
      e.SafeQuery(Ctx(), fmt::format("select col_0, col_1, col_8::text as t from collection_1 where id in ('{}', '{}') "
                                     "order by col_1 nulls first",
                                     id0, id1));
  ASSERT_TRUE(after.has_value()) << after.error().what();
  EXPECT_EQ(after->at(0).at("col_0").get<double>(), 1.5);
  EXPECT_TRUE(after->at(0).at("col_1").is_null()) << "a column the row does not name becomes NULL";
  EXPECT_EQ(after->at(0).at("t").text(), "2030-01-01 00:00:00");
  EXPECT_TRUE(after->at(1).at("col_0").is_null());
  EXPECT_EQ(after->at(1).at("col_1").get<double>(), 7.0);
  // Ids are checked before use, so a text that is not an id fails the call; it cannot widen the
  // set of rows written.
  EXPECT_FALSE(e.UpdateMany(::tools::testing::test_ctx(), "collection_1", {"1' OR '1'='1"},
                            {{{{"col_0", ColumnType::Number}, Value{1.0}}}})
                   .has_value());
}

// A page written in one statement: nulls, quotes and backslashes in texts, an id given twice (its last
// value of each column), an id that no row holds any more, rows that do not name every column; a value the column's
// type refuses fails the whole call and writes nothing.
TEST(PostgresDriver, UpdateManyWritesAPageInOneStatement) {
  PgEngine pg;
  auto& e = *pg.engine;
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(e.CreateCollection(ctx, "collection_1",
                                 {{"n", ColumnType::Number}, {"t", ColumnType::Text}, {"b", ColumnType::Boolean}})
                  .has_value());
  std::vector<RowMap> rows(1200);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r]["n"] = Value{double(r)};
  ASSERT_TRUE(e.InsertMany(ctx, "collection_1", rows).has_value());
  // The index of a pass by id comes with the column's statistics (without them the join reads the whole
  // index for every call).
  ASSERT_TRUE(e.CreateIndex(ctx, "collection_1", "id").has_value());
  // PostgreSQL lists a column in pg_stats only once statistics have been gathered for it, so a
  // count of 1 shows that creating the index left them in place.
  auto stats =
      e.SafeQuery(Ctx(), "select count(*) as n from pg_stats where tablename = 'collection_1' and attname = 'id'");
  ASSERT_TRUE(stats.has_value()) << stats.error().what();
  EXPECT_EQ(stats->at(0).at("n").get<std::int64_t>(), 1);
  // Ordering by n makes the position in this list equal to the number inserted, so ids[r] is the
  // row that held r.
  auto listed = e.SafeQuery(Ctx(), "select id::text as id from collection_1 order by n");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  std::vector<ColumnValues> values;
  const Column n{"n", ColumnType::Number}, t{"t", ColumnType::Text}, b{"b", ColumnType::Boolean};
  for (std::size_t r = 0; r < listed->size(); ++r) {
    ids.push_back(listed->at(r).at("id").text());
    // Every third row gets a NULL number and the others half their index: row 0 NULL, row 1 0.5,
    // row 4 2.0, row 1199 599.5. The text mixes a double quote, backslash, single quote, comma and
    // trailing space, characters that matter in array or SQL literals and must come back
    // unchanged.
    values.push_back({{n, r % 3 == 0 ? Value{} : Value{r * 0.5}}, {t, Value{fmt::format("a\"b\\{}', ", r)}}});
  }
  // Only this row names b, yet that makes b a column of the whole call, so the rows that leave it
  // out get NULL there.
  values[1].push_back({b, Value{true}});
  // The second entry for this id names n alone. Entries of one id are merged column by column: n
  // takes -1.25 from the later one, and t keeps the text of the earlier one instead of turning
  // NULL.
  ids.push_back(ids[2]);
  values.push_back({{n, Value{-1.25}}});
  // Well formed, so it passes the id check and simply matches no row; the row count of 1200 below
  // shows that nothing was inserted for it.
  const std::string vanished = "00000000-0000-4000-8000-000000000000";
  ids.push_back(vanished);
  values.push_back({{n, Value{1.0}}});
  auto st = e.UpdateMany(ctx, "collection_1", ids, values);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  auto after = e.SafeQuery(Ctx(), "select n, t, b from collection_1 order by n nulls first, t");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1200u);
  auto stored = [&](const std::string& id) {
    auto r = e.SafeQuery(Ctx(), fmt::format("select n, t, b from collection_1 where id = '{}'", id));
    return r->at(0);
  };
  EXPECT_TRUE(stored(ids[0]).at("n").is_null());
  EXPECT_EQ(stored(ids[0]).at("t").text(), "a\"b\\0', ");
  EXPECT_EQ(stored(ids[1]).at("n").get<double>(), 0.5);
  EXPECT_EQ(stored(ids[1]).at("b").get<bool>(), true);
  EXPECT_TRUE(stored(ids[0]).at("b").is_null()) << "a column the row does not name becomes NULL";
  EXPECT_EQ(stored(ids[2]).at("n").get<double>(), -1.25) << "the last row of an id holds";
  EXPECT_EQ(stored(ids[2]).at("t").text(), "a\"b\\2', ") << "with the columns its last row does not name";
  EXPECT_EQ(stored(ids[1199]).at("n").get<double>(), 599.5);

  // The first row is valid and the second cannot be read as a number. Both travel in one
  // statement, so the error undoes the valid one too, and ids[4] keeps the 2.0 (4 * 0.5) written
  // earlier.
  st = e.UpdateMany(ctx, "collection_1", {ids[4], ids[5]}, {{{n, Value{7.0}}}, {{n, Value{"not a number"}}}});
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(stored(ids[4]).at("n").get<double>(), 2.0) << "a failed call writes nothing";
}

// By place: a row at the place it was read from is written there; one written since the read (its place
// now holds no live version), one whose place holds another row, and one whose place is past the table's
// end are written by id; an id no row holds writes nothing.
TEST(PostgresDriver, UpdateManyByKeyWritesMovedRowsById) {
  PgEngine pg;
  auto& e = *pg.engine;
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(
      e.CreateCollection(ctx, "collection_1", {{"n", ColumnType::Number}, {"t", ColumnType::Text}}).has_value());
  std::vector<RowMap> rows(5);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r]["n"] = Value{double(r)};
  ASSERT_TRUE(e.InsertMany(ctx, "collection_1", rows).has_value());
  // A ctid prints as (block,item); reading it as a point yields the two numbers, packed as block *
  // 65536 + item. Place (0,3) becomes 3 and (2,5) becomes 131077.
  auto read = e.SafeQuery(Ctx(),
                          "select (ctid::text::point)[0]::bigint * 65536 + (ctid::text::point)[1]::bigint as k, "
                          "id::text as id from collection_1 order by n");
  ASSERT_TRUE(read.has_value()) << read.error().what();
  auto key = [&](std::size_t i) { return read->at(i).at("k").get<std::int64_t>(); };
  auto id = [&](std::size_t i) { return read->at(i).at("id").text(); };
  // Row 1 changes after the read: its version moves.
  ASSERT_TRUE(e.UpdateMany(ctx, "collection_1", {id(1)}, {{{{"t", ColumnType::Text}, Value{"moved"}}}}).has_value());
  const Column n{"n", ColumnType::Number};
  const std::string vanished = "00000000-0000-4000-8000-000000000000";
  // Pairs in order: row 0 matches by place; row 1's key is stale; row 2 comes with row 3's key, so
  // the id disagrees; row 4's key names block 4000, far beyond five rows; the last pair has row
  // 0's valid place but an unknown id, and must not overwrite the 10.5 of the first pair.
  auto st = e.UpdateManyByKey(
      ctx, "collection_1", {key(0), key(1), key(3), std::int64_t{4000} << 16, key(0)},
      {id(0), id(1), id(2), id(4), vanished},
      {{{n, Value{10.5}}}, {{n, Value{11.5}}}, {{n, Value{}}}, {{n, Value{"14"}}}, {{n, Value{1.0}}}});
  ASSERT_TRUE(st.has_value()) << st.error().what();
  auto after = e.SafeQuery(Ctx(), "select n, t from collection_1 order by n nulls first");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 5u);
  EXPECT_TRUE(after->at(0).at("n").is_null()) << "row 2, by id: its place holds row 3";
  EXPECT_EQ(after->at(1).at("n").get<double>(), 3.0) << "row 3 untouched";
  EXPECT_EQ(after->at(2).at("n").get<double>(), 10.5);
  EXPECT_EQ(after->at(3).at("n").get<double>(), 11.5);
  // No row of the keyed call names t, so that column is left alone; the NULL rule covers only
  // columns that some row of the call names.
  EXPECT_EQ(after->at(3).at("t").text(), "moved");
  EXPECT_EQ(after->at(4).at("n").get<double>(), 14.0);

  // Keys, ids and rows are matched by position, so one key for two ids is refused.
  EXPECT_FALSE(e.UpdateManyByKey(ctx, "collection_1", {key(0)}, {id(0), id(1)}, {{{n, Value{1.0}}}, {{n, Value{2.0}}}})
                   .has_value());
  // A block and item number are never negative, so a negative key cannot stand for a place and
  // fails the call, even with a valid id beside it.
  EXPECT_FALSE(e.UpdateManyByKey(ctx, "collection_1", {-1}, {id(0)}, {{{n, Value{1.0}}}}).has_value());
}

// While RenameColumn waits for the write side, a running union with replace (which calls back into the
// driver) finishes; the operation after the rename runs on a new connection.
TEST(PostgresDriver, RenameWaitsForRunningOperationsAndReconnects) {
  PgEngine pg;
  auto& e = *pg.engine;
  // The union works on the first two collections and the rename on the third, so table locks do
  // not order the two operations; the driver's own lock does.
  for (const char* c : {"collection_1", "collection_2", "collection_3"}) {
    ASSERT_TRUE(e.CreateCollection(::tools::testing::test_ctx(), c, {{"col_0", ColumnType::Number}}).has_value());
    std::vector<RowMap> rows{{{"col_0", Value{1.0}}}, {{"col_0", Value{2.0}}}};
    ASSERT_TRUE(e.InsertMany(::tools::testing::test_ctx(), c, rows).has_value());
  }
  // The backend's process id identifies the server side of a connection, so a different value
  // means a different connection.
  auto pid = [&] { return e.SafeQuery(Ctx(), "select pg_backend_pid() as p")->at(0).at("p").text(); };
  // Hold a statement open on the engine's pool so the union is running when the rename comes.
  std::atomic<bool> union_done{false};
  Status union_st;
  // Declared after the flag and the status it writes: if an assertion below returns early, the
  // jthread's destructor joins before those two are destroyed.
  std::jthread slow([&] {
    auto r = e.UnionCollections(Ctx(), "collection_1", "collection_2", {.Replace = true});
    union_st = r ? Status{} : Status(tools::platform::fail(r.error()));
    union_done = true;
  });
  // Gives the thread time to enter the union before the rename asks for the write side. The
  // results asserted below are the same whichever operation gets in first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto st = e.RenameColumn(::tools::testing::test_ctx(), "collection_3", "col_0", "col_9");
  ASSERT_TRUE(st.has_value()) << st.error().what();
  // The status is a plain variable written by the thread, so it may be read only after this join.
  slow.join();
  EXPECT_TRUE(union_done.load());
  EXPECT_TRUE(union_st.has_value()) << union_st.error().what();
  // Both collections held 1.0 and 2.0; the union keeps equal values from each side, giving 2 + 2 =
  // 4 rows.
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 4);
  EXPECT_FALSE(e.CollectionCount(::tools::testing::test_ctx(), "collection_2").has_value())
      << "the replace dropped the second collection";
  const auto before = pid();
  ASSERT_TRUE(e.RenameColumn(::tools::testing::test_ctx(), "collection_3", "col_9", "col_8").has_value());
  EXPECT_NE(pid(), before) << "a new connection after the rename";
  EXPECT_FALSE(e.RenameColumn(::tools::testing::test_ctx(), "collection_3", "nope", "col_7").has_value());
}

// A reopen that fails after a rename is tried again by the next operation instead of leaving the engine
// on its closed connection for good.
TEST(PostgresDriver, AFailedReopenIsRetriedByTheNextOperation) {
  // The database and the counter are declared before the driver because the opener captures both
  // by reference and the driver keeps that opener for as long as it lives.
  tools::testing::PgDatabase db;
  int opens = 0;
  auto open = [&]() -> Result<std::shared_ptr<ConnectionInterface>> {
    if (++opens == 1) return tools::platform::fail("server away");
    return std::shared_ptr<ConnectionInterface>(
        std::make_shared<connections::mapper_connection::Connection>(db.pool()));
  };
  // The first connection is handed in directly, so the counter sees reopens only: the first
  // attempt fails, and later ones succeed.
  driver_postgres::Driver e(std::make_shared<connections::mapper_connection::Connection>(db.pool()), open);
  ASSERT_TRUE(
      e.CreateCollection(::tools::testing::test_ctx(), "collection_1", {{"col_0", ColumnType::Number}}).has_value());
  auto st = e.RenameColumn(::tools::testing::test_ctx(), "collection_1", "col_0", "col_1");
  // The failure concerns the reopen, not the rename, which has already taken effect in the
  // database, as the column name read at the end shows. A caller that gets this error should not
  // assume the old name still exists.
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().what().find("openConn failed to open connection"), std::string::npos) << st.error().what();
  auto n = e.CollectionCount(::tools::testing::test_ctx(), "collection_1");
  ASSERT_TRUE(n.has_value()) << n.error().what();
  EXPECT_EQ(*n, 0);
  // One failed attempt during the rename and one successful retry by the count; an operation that
  // finds no reopen pending does not call the opener.
  EXPECT_EQ(opens, 2);
  // Index 0 is the id column that CreateCollection adds, so the renamed column is at 1.
  EXPECT_EQ(e.GetQueryColumns(::tools::testing::test_ctx(), "select * from collection_1")->at(1).Name, "col_1");
}
