// The SQLite engine: its own operations and every default of AbstractDriver over a mapper-connection, on
// a real database file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Value;

namespace {

class SqliteEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = driver_sqlite::NewDriver(file_.path(), nullptr);
    ASSERT_TRUE(e.has_value()) << e.error().what();
    engine_ = std::move(*e);
  }
  void TearDown() override {
    if (engine_) engine_->Disconnect();
  }

  // A collection with data columns a (number), b (text), c (number) and n rows (a = i, b = "r<i>", c = 10 i).
  void make(const std::string& name, int n,
            std::vector<Column> cols = {
                {"a", ColumnType::Number}, {"b", ColumnType::Text}, {"c", ColumnType::Number}}) {
    ASSERT_TRUE(engine_->CreateCollection(::tools::testing::test_ctx(), name, cols).has_value());
    std::vector<RowMap> rows;
    for (int i = 0; i < n; ++i) {
      RowMap r;
      for (const auto& c : cols) {
        if (c.Name == "b") r[c.Name] = Value{"r" + std::to_string(i)};
        else if (c.Name == "c") r[c.Name] = Value{10.0 * i};
        else r[c.Name] = Value{static_cast<double>(i)};
      }
      rows.push_back(std::move(r));
    }
    if (n > 0) {
      ASSERT_TRUE(engine_->InsertMany(::tools::testing::test_ctx(), name, rows).has_value());
    }
  }

  std::vector<std::string> names(const std::string& query) {
    auto cols = engine_->GetQueryColumns(::tools::testing::test_ctx(), query);
    EXPECT_TRUE(cols.has_value()) << cols.error().what();
    std::vector<std::string> out;
    if (cols)
      for (const auto& c : *cols) out.push_back(c.Name);
    return out;
  }

  std::set<std::string> ids_of(const Rows& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.at("id").text());
    return out;
  }

  // A new row id of the engine's form.
  static std::string sql_id() { return sql_helpers::NewRowIds(1).front(); }

  tools::testing::SqliteFile file_;
  std::unique_ptr<EngineHandlersInterface> engine_;
};

}  // namespace

TEST_F(SqliteEngine, CollectionsColumnsAndTypes) {
  EXPECT_EQ(engine_->GetDbDialect(), "sqlite");
  ASSERT_TRUE(engine_
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                     {{"col_0", ColumnType::Number},
                                      {"col_1", ColumnType::DateTime},
                                      {"col_2", static_cast<ColumnType>(7)},
                                      {"col_3", ColumnType::Boolean}})
                  .has_value());
  auto decl = engine_->SafeQuery(Ctx(), "select sql from sqlite_master where name = 'collection_1'");
  ASSERT_TRUE(decl.has_value());
  const std::string sql = decl->at(0).at("sql").text();
  for (const char* part :
       {"id BLOB PRIMARY KEY", "`col_0` REAL", "`col_1` DATETIME", "`col_2` TEXT", "`col_3` INTEGER"})
    EXPECT_NE(sql.find(part), std::string::npos) << part << " in " << sql;

  // A type change as the column service does it: add, copy, drop, rename.
  ASSERT_TRUE(
      engine_->CreateColumn(::tools::testing::test_ctx(), "collection_1", {"col_9", ColumnType::Text}).has_value());
  ASSERT_TRUE(engine_->DropColumn(::tools::testing::test_ctx(), "collection_1", "col_0").has_value());
  ASSERT_TRUE(engine_->RenameColumn(::tools::testing::test_ctx(), "collection_1", "col_9", "col_0").has_value());
  EXPECT_EQ(names("select * from collection_1"), (std::vector<std::string>{"id", "col_1", "col_2", "col_3", "col_0"}));

  ASSERT_TRUE(engine_->CreateIndex(::tools::testing::test_ctx(), "collection_1", "col_1").has_value());
  ASSERT_TRUE(engine_->DropIndex(::tools::testing::test_ctx(), "collection_1", "col_1").has_value());
  ASSERT_TRUE(engine_->RenameTable(::tools::testing::test_ctx(), "collection_1", "collection_2").has_value());
  EXPECT_FALSE(engine_->RenameTable(::tools::testing::test_ctx(), "collection_1", "collection_3").has_value());
  ASSERT_TRUE(engine_->Drop(::tools::testing::test_ctx(), "collection_2").has_value());
  EXPECT_TRUE(engine_->Drop(::tools::testing::test_ctx(), "collection_2").has_value()) << "drop if exists";

  auto tables = engine_->TableList(::tools::testing::test_ctx(), {0, 10});
  ASSERT_FALSE(tables.has_value());
  EXPECT_TRUE(common::is_error(tables.error(), common::ErrMethodNotSupport()));
  EXPECT_EQ(engine_->Quote("a\"b"), "`a\"b`");  // the dialect's quotes, as every statement has them
  EXPECT_EQ(engine_->AddOffsetLimit("select 1", 20, 10), "select 1 limit 10 offset 20");
}

TEST_F(SqliteEngine, InsertManyListsEveryFailureAndKeepsTheOtherRows) {
  ASSERT_TRUE(
      engine_->CreateCollection(::tools::testing::test_ctx(), "collection_2", {{"a", ColumnType::Number}}).has_value());
  std::vector<RowMap> three{{{"a", Value{1.0}}}, {{"zz", Value{2.0}}}, {{"a", Value{3.0}}}};
  auto st = engine_->InsertMany(::tools::testing::test_ctx(), "collection_2", three);
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().what();
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("zz"), std::string::npos) << text;
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_2"), 2);
  std::vector<RowMap> none;
  EXPECT_TRUE(engine_->InsertMany(::tools::testing::test_ctx(), "collection_2", none).has_value());
}

// Rows that fail when the statement runs (not when it is prepared), inside and across the statements of one
// call (the first and last rows of a statement, two in a row, the last row of the call): every other row of
// the call stays, and each failure is listed once.
TEST_F(SqliteEngine, InsertManyFailingRowsAmongStatements) {
  {
    auto c = tools::db::sqlite::SqliteConn::open(file_.path());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(),
                                  "create table collection_3 (id BLOB PRIMARY KEY, a REAL CHECK (a < 1000))")
                    .has_value());
  }
  std::vector<RowMap> rows;
  const std::set<int> failing{0, 5, 6, 99, 100, 180, 249};
  for (int i = 0; i < 250; ++i) rows.push_back({{"a", Value{failing.contains(i) ? 5000.0 : double(i)}}});
  auto st = engine_->InsertMany(::tools::testing::test_ctx(), "collection_3", rows);
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().what();
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  std::size_t listed = 0;
  for (auto at = text.find("CHECK constraint failed"); at != std::string::npos;
       at = text.find("CHECK constraint failed", at + 1))
    ++listed;
  EXPECT_EQ(listed, failing.size()) << text;
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_3"),
            static_cast<std::int64_t>(250 - failing.size()));
  auto big = engine_->SafeQuery(Ctx(), "select count(*) as n from collection_3 where a >= 1000");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->at(0).at("n").text(), "0");
  // Every row kept its own id, and the caller's maps carry them.
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.at("id").text());
  EXPECT_EQ(ids.size(), 250u);
}

// Every kind of value a row can carry is stored by InsertMany as InsertOne stores it; a key that only some
// rows have is NULL in the others.
TEST_F(SqliteEngine, InsertManyStoresValuesAsInsertOne) {
  ASSERT_TRUE(engine_
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_4",
                                     {{"n", ColumnType::Number},
                                      {"t", ColumnType::Text},
                                      {"d", ColumnType::DateTime},
                                      {"b", ColumnType::Boolean}})
                  .has_value());
  const std::vector<RowMap> cases{
      {{"n", Value{1.5}}, {"t", Value{"plain"}}, {"d", Value{"2024-03-01 12:00:00"}}, {"b", Value{true}}},
      {{"n", Value{std::int64_t{42}}}, {"t", Value{""}}, {"b", Value{false}}},
      {{"n", Value{}}, {"t", Value{"it's \"quoted\""}}, {"d", Value{common::TimeValue{1709294400, 250000000}}}},
      {{"t", Value{common::Date{"2024-03-01"}}}, {"d", Value{common::Datetime{"2024-03-01T12:00:00.000Z"}}}},
  };
  // Times: whole seconds, the epoch, before it, fractions with trailing zeros, one nanosecond, the zero time and
  // others beyond the nanosecond clock.
  const std::vector<common::TimeValue> times{
      {1709294400, 0},         {0, 0},          {-1, 999999999},    {-86401, 500},
      {1709294400, 120000000}, {1709294400, 1}, {9'200'000'000, 0}, {common::TimeValue::kZeroSeconds, 0},
      {253402300799, 0}};
  auto raw = file_.connect();
  std::vector<RowMap> timed = cases;
  for (const auto& t : times) timed.push_back({{"d", Value{t}}});
  for (const auto& want : timed) {
    RowMap one = want;
    auto inserted = engine_->InsertOne(::tools::testing::test_ctx(), "collection_4", one);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().what();
    std::vector<RowMap> many{want};
    ASSERT_TRUE(engine_->InsertMany(::tools::testing::test_ctx(), "collection_4", many).has_value());
    auto a = engine_->FindOne(::tools::testing::test_ctx(), "collection_4", one.at("id").text());
    auto b = engine_->FindOne(::tools::testing::test_ctx(), "collection_4", many[0].at("id").text());
    ASSERT_TRUE(a.has_value() && b.has_value());
    a->erase("id");
    b->erase("id");
    EXPECT_EQ(*a, *b) << want.begin()->second.debug_string();
    // The stored text itself, as a reader of the file sees it.
    auto stored = [&](const std::string& id) {
      auto r = raw->query_row(::tools::testing::test_ctx(),
                              "SELECT CAST(d AS TEXT) AS d, typeof(d) AS k FROM collection_4 WHERE id = ?", {id});
      EXPECT_TRUE(r.has_value());
      return r ? r->get<std::string>("k").value_or("") + ":" + r->get<std::string>("d").value_or("") : "";
    };
    EXPECT_EQ(stored(one.at("id").text()), stored(many[0].at("id").text()));
  }
  std::vector<RowMap> mixed{{{"n", Value{1.0}}}, {{"t", Value{"x"}}}};
  ASSERT_TRUE(engine_->InsertMany(::tools::testing::test_ctx(), "collection_4", mixed).has_value());
  auto first = engine_->FindOne(::tools::testing::test_ctx(), "collection_4", mixed[0].at("id").text());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->at("t").is_null());
}

// A bulk writer's rows stay in one transaction across its inserts: unseen by other connections and holding
// the write lock until Commit; Rollback, a failed insert followed by Rollback, and the writer's end without a
// Commit leave nothing of theirs, and after each the file takes other writers at once.
TEST_F(SqliteEngine, BulkInsertSpansInsertsUntilCommit) {
  make("collection_w", 0);
  const auto ctx = ::tools::testing::test_ctx();
  auto rows = [](int n) {
    RowTable t;
    t.columns = {"a", "b"};
    for (int i = 0; i < n; ++i) {
      t.cells.push_back(Value{static_cast<double>(i)});
      t.cells.push_back(Value{"r" + std::to_string(i)});
    }
    return t;
  };
  // Another writer that does not wait for the lock.
  auto other = tools::db::sqlite::SqliteConn::open(file_.path() + "?_busy_timeout=0");
  ASSERT_TRUE(other.has_value());
  auto other_writes = [&] {
    return (*other)->exec(ctx, "INSERT INTO collection_w (id, a) VALUES (?, 0)", {sql_id()}).has_value();
  };
  auto count = [&] { return *engine_->CollectionCount(ctx, "collection_w"); };

  auto writer = engine_->OpenBulkInsert(ctx, "collection_w");
  ASSERT_TRUE(writer.has_value()) << writer.error().what();
  for (int n : {3, 2}) {
    auto t = rows(n);
    ASSERT_TRUE((*writer)->Insert(ctx, t).has_value());
  }
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(other_writes()) << "the open transaction holds the write lock";
  ASSERT_TRUE((*writer)->Commit(ctx).has_value());
  EXPECT_EQ(count(), 5);
  EXPECT_TRUE(other_writes());
  EXPECT_TRUE((*writer)->Commit(ctx).has_value()) << "nothing pending: nothing to do";

  // Rolled back; then an insert that fails (a column the table lacks) behind rows of the same transaction.
  auto t = rows(4);
  ASSERT_TRUE((*writer)->Insert(ctx, t).has_value());
  ASSERT_TRUE((*writer)->Rollback(ctx).has_value());
  EXPECT_EQ(count(), 6);
  EXPECT_TRUE(other_writes());
  t = rows(2);
  ASSERT_TRUE((*writer)->Insert(ctx, t).has_value());
  RowTable wrong;
  wrong.columns = {"missing"};
  wrong.cells = {Value{1.0}};
  EXPECT_FALSE((*writer)->Insert(ctx, wrong).has_value());
  ASSERT_TRUE((*writer)->Rollback(ctx).has_value());
  EXPECT_EQ(count(), 7);
  EXPECT_TRUE(other_writes());

  // Ended without a Commit.
  t = rows(3);
  ASSERT_TRUE((*writer)->Insert(ctx, t).has_value());
  writer->reset();
  EXPECT_EQ(count(), 8);
  EXPECT_TRUE(other_writes());
  EXPECT_FALSE(engine_->OpenBulkInsert(ctx, "bad name").has_value());
}

// UpdateManyByKey gives what UpdateMany gives for the same rows: a row found under its rowid, one whose
// rowid holds another row (written by its id, the other row untouched), one no row holds any more (nothing
// written), nulls, an id given twice; the engines without such a key refuse it.
TEST_F(SqliteEngine, UpdateManyByKeyWritesAsUpdateMany) {
  make("collection_k", 4);
  make("collection_i", 4);
  const auto ctx = ::tools::testing::test_ctx();
  auto keyed = engine_->SafeQuery(ctx, "select rowid as k, id from collection_k order by rowid");
  auto plain = engine_->SafeQuery(ctx, "select rowid as k, id from collection_i order by rowid");
  ASSERT_TRUE(keyed.has_value() && plain.has_value());
  auto id = [](const Rows& rows, std::size_t i) { return rows.at(i).at("id").text(); };
  auto key = [&](std::size_t i) { return keyed->at(i).at("k").get<std::int64_t>(); };
  const std::string vanished = "00000000-0000-4000-8000-000000000000";
  const Column a{"a", ColumnType::Number}, b{"b", ColumnType::Text};
  const std::vector<ColumnValues> rows{
      {{a, Value{0.5}}}, {{a, Value{}}, {b, Value{"x"}}}, {{a, Value{7.0}}}, {{a, Value{9.0}}}, {{a, Value{1.0}}}};
  // Row 2 comes with the rowid of row 3; row 0 comes twice (its last value holds).
  const std::vector<std::int64_t> keys{key(0), key(1), key(3), key(0) + 100, key(0)};
  ASSERT_TRUE(engine_
                  ->UpdateManyByKey(ctx, "collection_k", keys,
                                    {id(*keyed, 0), id(*keyed, 1), id(*keyed, 2), vanished, id(*keyed, 0)}, rows)
                  .has_value());
  ASSERT_TRUE(engine_
                  ->UpdateMany(ctx, "collection_i",
                               {id(*plain, 0), id(*plain, 1), id(*plain, 2), vanished, id(*plain, 0)}, rows)
                  .has_value());
  auto got = engine_->SafeQuery(ctx, "select a, b, c from collection_k order by rowid");
  auto want = engine_->SafeQuery(ctx, "select a, b, c from collection_i order by rowid");
  ASSERT_TRUE(got.has_value() && want.has_value());
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(got->at(0).at("a").get<double>(), 1.0);
  EXPECT_TRUE(got->at(1).at("a").is_null());
  EXPECT_TRUE(got->at(0).at("b").is_null()) << "a column the row does not name becomes NULL";
  EXPECT_EQ(got->at(2).at("a").get<double>(), 7.0);
  EXPECT_EQ(got->at(3).at("a").get<double>(), 3.0) << "the row under the borrowed rowid stays";
  EXPECT_EQ(got->at(3).at("b").text(), "r3");

  EXPECT_FALSE(engine_->UpdateManyByKey(ctx, "collection_k", {key(0)}, {}, {}).has_value());
  EXPECT_FALSE(
      engine_->UpdateManyByKey(ctx, "collection_k", {key(0)}, {"1' OR '1'='1"}, {{{a, Value{1.0}}}}).has_value());
}

// A conversion pass inside the engine: pages by rowid write every row once (a negative rowid, holes, a
// page ending on the table's last row), the conversion sees each value as a query reads it (a DATETIME
// column's as a time), a page whose conversion throws is undone whole, and no function stays on the
// connection after a page.
TEST_F(SqliteEngine, ConvertPageByKeyWritesEveryRowOnceInsideTheEngine) {
  make("collection_v", 0, {{"t", ColumnType::Text}, {"d", ColumnType::DateTime}, {"n", ColumnType::Number}});
  const std::vector<std::int64_t> rowids{-5, 1, 2, 3, 10, 11, 40};
  {
    auto raw = tools::db::sqlite::SqliteConn::open(file_.path());
    ASSERT_TRUE(raw.has_value()) << raw.error().what();
    for (auto r : rowids)
      ASSERT_TRUE(
          (*raw)->exec(::tools::testing::test_ctx(),
                       "INSERT INTO collection_v (rowid, id, t, d) VALUES (?, ?, ?, '2024-01-02 03:04:05+00:00')",
                       {r, fmt::format("00000000-0000-4000-8000-{:012}", r + 100), std::to_string(r)}));
  }
  const auto ctx = ::tools::testing::test_ctx();
  std::vector<Value::Kind> seen;
  const EngineHandlersInterface::ValueConversion to_number = [&](const Value& v) {
    seen.push_back(v.kind());
    return Value{std::stod(v.text())};
  };
  ASSERT_TRUE(engine_->ConvertPageByKey(ctx, "collection_v", "t", "n", 0, 0, {}).has_value()) << "it can";
  std::vector<std::optional<std::int64_t>> lasts;
  std::optional<std::int64_t> after = std::numeric_limits<std::int64_t>::min();
  while (after) {
    auto last = engine_->ConvertPageByKey(ctx, "collection_v", "t", "n", *after, 3, to_number);
    ASSERT_TRUE(last.has_value()) << last.error().what();
    lasts.push_back(*last);
    after = *last;
  }
  EXPECT_EQ(lasts, (std::vector<std::optional<std::int64_t>>{2, 11, 40, std::nullopt}));
  EXPECT_EQ(seen, std::vector<Value::Kind>(rowids.size(), Value::Kind::Text));
  auto got = engine_->SafeQuery(ctx, "select rowid as k, n from collection_v order by rowid");
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_EQ(got->size(), rowids.size());
  for (const auto& row : *got)
    EXPECT_EQ(row.at("n").get<double>(), static_cast<double>(row.at("k").get<std::int64_t>()));

  // The date-times reach the conversion as times; the third row's conversion throws: the page stays as it was.
  int calls = 0;
  auto failed = engine_->ConvertPageByKey(ctx, "collection_v", "d", "t", std::numeric_limits<std::int64_t>::min(), 5,
                                          [&](const Value& v) -> Value {
                                            EXPECT_EQ(v.kind(), Value::Kind::Time);
                                            if (++calls == 3) throw std::runtime_error("no such date");
                                            return Value{"converted"};
                                          });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().what().find("no such date"), std::string::npos) << failed.error().what();
  auto kept = engine_->SafeQuery(ctx, "select t from collection_v order by rowid");
  ASSERT_TRUE(kept.has_value());
  for (std::size_t i = 0; i < rowids.size(); ++i) EXPECT_EQ(kept->at(i).at("t").text(), std::to_string(rowids[i]));
  EXPECT_FALSE(engine_->SafeQuery(ctx, "select kv_converted_value(t) from collection_v").has_value());

  EXPECT_FALSE(engine_->ConvertPageByKey(ctx, "collection_v", "t\" OR 1", "n", 0, 3, to_number).has_value());
}

// An error that makes SQLite undo the whole transaction (here the file reaching its page limit) fails the
// whole call: the rows of the statements before it are gone with the transaction, so none of the call may
// be reported stored, nor may the rows after it go in one by one outside any transaction.
TEST(SqliteEngineLimits, InsertManyUndoneByAFullFileFailsWhole) {
  tools::testing::SqliteFile file;
  auto pool = tools::db::Pool::create(tools::db::Dialect::Sqlite, [&]() -> Result<std::unique_ptr<tools::db::Conn>> {
    auto c = tools::db::sqlite::SqliteConn::open(file.path());
    if (!c) return std::unexpected(c.error());
    if (auto st = (*c)->exec_script(::tools::testing::test_ctx(),
                                    driver_sqlite::ConnectionPragmas() + "; PRAGMA max_page_count=40");
        !st)
      return std::unexpected(st.error());
    return std::unique_ptr<tools::db::Conn>(std::move(*c));
  });
  driver_sqlite::Driver engine(std::make_shared<connections::mapper_connection::Connection>(pool));
  ASSERT_TRUE(
      engine.CreateCollection(::tools::testing::test_ctx(), "collection_4", {{"b", ColumnType::Text}}).has_value());
  std::vector<RowMap> rows;
  for (int i = 0; i < 250; ++i)
    rows.push_back({{"b", Value{i >= 100 && i < 200 ? std::string(2000, 'x') : std::to_string(i)}}});
  auto st = engine.InsertMany(::tools::testing::test_ctx(), "collection_4", rows);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().what().find("rolled back"), std::string::npos) << st.error().what();
  EXPECT_EQ(*engine.CollectionCount(::tools::testing::test_ctx(), "collection_4"), 0);
  // The file takes rows again once they fit.
  std::vector<RowMap> small{{{"b", Value{"a"}}}, {{"b", Value{"b"}}}};
  EXPECT_TRUE(engine.InsertMany(::tools::testing::test_ctx(), "collection_4", small).has_value());
  EXPECT_EQ(*engine.CollectionCount(::tools::testing::test_ctx(), "collection_4"), 2);
}
