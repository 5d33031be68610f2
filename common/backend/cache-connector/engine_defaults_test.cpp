// Every default of the engine (collection operations, override, union and permute) on each engine that
// runs them: the SQLite store, MariaDB, the PostgreSQL driver (defaults under its lock) and an engine over
// PostgreSQL that takes every operation it can from the defaults.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Value;

namespace {

// An engine over PostgreSQL with only the operations every dialect must define itself.
class DefaultsOnly final : public AbstractDriver {
 public:
  using AbstractDriver::AbstractDriver;
  // The engine handed back is again a DefaultsOnly, now bound to tx, so a default that runs its
  // steps in a transaction still gets the column types and CREATE and DROP statements of this
  // class.
  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override {
    return std::make_unique<DefaultsOnly>(tx);
  }
  std::string GetDbDialect() override { return "postgres"; }
  // A type not named in the chain falls through to TEXT, so a new ColumnType needs its own branch
  // here unless text suits it.
  std::string GetAliasColumn(ColumnType t) override {
    return t == ColumnType::Number     ? "FLOAT8"
           : t == ColumnType::DateTime ? "TIMESTAMP"
           : t == ColumnType::Boolean  ? "BOOLEAN"
                                       : "TEXT";
  }
  // Each column adds its own leading comma, so an empty list still gives valid SQL. One Number
  // column a gives "create table t (id UUID, a FLOAT8)", no columns give "create table t (id
  // UUID)". Names are pasted into the statement as text, so the collection name and each column
  // name must pass CheckName before Exec; one bad name means that nothing is sent.
  Status CreateCollection(const ::tools::platform::Ctx&, const std::string& c,
                          const std::vector<Column>& cols) override {
    if (auto st = CheckName("collection", c); !st) return st;
    std::string defs;
    for (const auto& col : cols) {
      if (auto st = CheckName("column", col.Name); !st) return st;
      defs += fmt::format(", {} {}", col.Name, GetAliasColumn(col.Type));
    }
    return DB().Exec(Ctx(), fmt::format("create table {} (id UUID{})", c, defs));
  }
  // Dropping a collection that does not exist succeeds because of "if exists"; a name that
  // CheckName refuses is still an error.
  Status Drop(const ::tools::platform::Ctx&, const std::string& c) override {
    if (auto st = CheckName("collection", c); !st) return st;
    return DB().Exec(Ctx(), "DROP TABLE if exists " + c);
  }
  Status DropColumn(const ::tools::platform::Ctx&, const std::string& c, const std::string& col) override {
    return DB().Exec(Ctx(), fmt::format("ALTER TABLE {} DROP COLUMN {}", c, col));
  }
  // Always fails with the method-not-supported error; the tests here do not list tables on this
  // engine.
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const ::tools::platform::Ctx&,
                                                                        const common::RequestParams&) override {
    return tools::platform::fail(common::ErrMethodNotSupport());
  }
};

// Gives each test, for each engine name, a database of its own and an engine connected to it.
// Collections made by one test are therefore not seen by another, and names such as collection_1
// can be reused freely.
class Engines : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto& kind = GetParam();
    // Starts as a failure because the variable needs a value before a branch assigns the real
    // engine. The ASSERT on it after the branches turns a failed connection into a fatal failure,
    // and googletest then skips the test body but still calls TearDown.
    Result<std::unique_ptr<EngineHandlersInterface>> e = tools::platform::fail("no engine");
    if (kind == "sqlite") {
      lite_ = std::make_unique<tools::testing::SqliteFile>();
      e = CreateEngine("sqlite", lite_->path(), nullptr);
    } else if (kind == "mysql") {
      my_ = std::make_unique<tools::testing::MariaDatabase>();
      e = CreateEngine("mysql", my_->dsn(), nullptr);
    } else if (kind == "postgres") {
      pg_ = std::make_unique<tools::testing::PgDatabase>();
      e = CreateEngine("postgres", pg_->url(), nullptr);
    } else if (kind == "clickhouse") {
      ch_name_ = tools::testing::unique_name("kvt");
      // The admin client is opened without naming a database, since the one for this test has to
      // be created before the engine's URL can refer to it. It is kept in ch_admin_ because
      // TearDown needs it to drop that database.
      auto admin = tools::db::clickhouse::ChClient::open({.url = tools::testing::clickhouse_url()});
      ASSERT_TRUE(admin.has_value()) << admin.error().what();
      ASSERT_TRUE((*admin)->exec(Ctx(), "CREATE DATABASE " + ch_name_).has_value());
      ch_admin_ = std::move(*admin);
      e = CreateEngine(
          "clickhouse",
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", tools::testing::clickhouse_http_port(), ch_name_),
          nullptr);
    } else {
      // Reached by "postgres_defaults", and by any other name not matched above. DefaultsOnly is
      // built directly on the pool instead of through CreateEngine, then wrapped as a pointer to
      // the interface so that it can be assigned to e.
      pg_ = std::make_unique<tools::testing::PgDatabase>();
      e = std::unique_ptr<EngineHandlersInterface>(
          std::make_unique<DefaultsOnly>(std::make_shared<connections::mapper_connection::Connection>(pg_->pool())));
    }
    ASSERT_TRUE(e.has_value()) << kind << ": " << e.error().what();
    engine_ = std::move(*e);
  }
  // Runs even when SetUp stopped early, so both pointers are tested first. The engine disconnects
  // before the ClickHouse database it was using is dropped. The drop's result is ignored, so a
  // failed cleanup does not fail the test.
  void TearDown() override {
    if (engine_) engine_->Disconnect();
    if (ch_admin_) (void)ch_admin_->exec(Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  // Creates a collection and fills it with n predictable rows: row i has a = i, b = "r" followed
  // by i, and c = 10 * i. Row 3 is thus a = 3, b = "r3", c = 30, and the expected values in the
  // tests rest on this. An ASSERT that fails here leaves only this helper; the calling test goes
  // on.
  void make(const std::string& name, int n,
            std::vector<Column> cols = {
                {"a", ColumnType::Number}, {"b", ColumnType::Text}, {"c", ColumnType::Number}}) {
    ASSERT_TRUE(engine_->CreateCollection(::tools::testing::test_ctx(), name, cols).has_value());
    std::vector<RowMap> rows;
    for (int i = 0; i < n; ++i) {
      RowMap r;
      for (const auto& c : cols) {
        // The value is picked by column name, not by type. A column with another name, such as d,
        // gets the number i like a does.
        if (c.Name == "b") r[c.Name] = Value{"r" + std::to_string(i)};
        else if (c.Name == "c") r[c.Name] = Value{10.0 * i};
        else r[c.Name] = Value{static_cast<double>(i)};
      }
      rows.push_back(std::move(r));
    }
    // With n = 0 the collection is created and left empty, without calling InsertMany on an empty
    // list.
    if (n > 0) {
      auto st = engine_->InsertMany(::tools::testing::test_ctx(), name, rows);
      ASSERT_TRUE(st.has_value()) << st.error().what();
    }
  }

  // Returns the column names in the order the engine reports them. A failed call is recorded by
  // EXPECT, which does not stop the test, so the result is tested again before the loop and the
  // list stays empty.
  std::vector<std::string> names(const std::string& query) {
    auto cols = engine_->GetQueryColumns(::tools::testing::test_ctx(), query);
    EXPECT_TRUE(cols.has_value()) << cols.error().what();
    std::vector<std::string> out;
    if (cols)
      for (const auto& c : *cols) out.push_back(c.Name);
    return out;
  }

  // Being a set, the result counts a repeated id once. Each row must carry an "id" column, since
  // at() throws otherwise.
  std::set<std::string> ids_of(const Rows& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.at("id").text());
    return out;
  }

  bool ddl_in_transactions() const { return GetParam() != "mysql" && GetParam() != "clickhouse"; }

  std::unique_ptr<tools::testing::SqliteFile> lite_;
  std::unique_ptr<tools::testing::MariaDatabase> my_;
  std::unique_ptr<tools::testing::PgDatabase> pg_;
  // Declared after the database holders, so it is destroyed before them: members go in reverse
  // order, and the engine must not outlive the file or server database it is connected to.
  std::unique_ptr<EngineHandlersInterface> engine_;
  // Stays empty for the other engines; it is used in TearDown only when ch_admin_ is set.
  std::string ch_name_;
  std::unique_ptr<tools::db::clickhouse::ChClient> ch_admin_;
};

}  // namespace

TEST_P(Engines, NamesOutsideTheSafeSetAreRefusedBeforeAnyStatement) {
  // This single row is the witness: the statements hidden in the names below aim at this
  // collection, and its count is read again after them.
  make("collection_1", 1);
  // A row's keys become column names in the insert, so a key needs the same check as a column name
  // passed as an argument.
  RowMap hostile{{"a) VALUES (1); DROP TABLE collection_1; --", Value{1.0}}};
  // The calls run while this list is being built, one after the other in the order written; the
  // loop below only looks at their results.
  const std::vector<std::pair<const char*, Status>> cases{
      {"collection", engine_->CreateCollection(::tools::testing::test_ctx(), "c; drop table collection_1",
                                               {{"a", ColumnType::Text}})},
      {"column",
       engine_->CreateCollection(::tools::testing::test_ctx(), "collection_2", {{"a text, x", ColumnType::Text}})},
      {"new column", engine_->CreateColumn(::tools::testing::test_ctx(), "collection_1", {"x\"", ColumnType::Text})},
      {"rename", engine_->RenameColumn(::tools::testing::test_ctx(), "collection_1", "a", "b c")},
      {"index", engine_->CreateIndex(::tools::testing::test_ctx(), "collection_1", "a;")},
      {"row key", engine_->InsertOne(::tools::testing::test_ctx(), "collection_1", hostile)},
      {"drop", engine_->Drop(::tools::testing::test_ctx(), "collection_1 --")},
      {"empty", engine_->ClearColumn(::tools::testing::test_ctx(), "collection_1", "")},
  };
  for (const auto& [what, st] : cases) {
    ASSERT_FALSE(st.has_value()) << what;
    // The word "invalid" is demanded so that a failure for some unrelated reason does not pass as
    // a refused name.
    EXPECT_NE(st.error().what().find("invalid"), std::string::npos) << what << ": " << st.error().what();
  }
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_1"), 1);
  // The first text is simply two statements. The second closes a parenthesis early and comments
  // out what follows, which would break out of a query wrapped as a subselect.
  for (const char* q : {"select 1; drop table collection_1", "select 1) t; drop table collection_1; --"}) {
    EXPECT_FALSE(engine_->SafeQuery(Ctx(), q).has_value()) << q;
    EXPECT_FALSE(engine_->CreateCollectionFromQuery(::tools::testing::test_ctx(), "collection_x", q).has_value()) << q;
  }
  // A semicolon inside a string literal is ordinary data, so refusing each text that contains one
  // would be too strict and fail here.
  EXPECT_TRUE(engine_->SafeQuery(Ctx(), "select 'a;b' as x").has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_1"), 1);
}

TEST_P(Engines, RowOperations) {
  make("collection_1", 0);
  RowMap row{{"a", Value{1.5}}, {"b", Value{"x"}}, {"id", Value{"caller-id"}}};
  ASSERT_TRUE(engine_->InsertOne(::tools::testing::test_ctx(), "collection_1", row).has_value());
  // InsertOne changes the caller's row: "caller-id" is replaced by the id really stored, and the
  // later lookups depend on reading it back from here.
  const std::string id = row.at("id").text();
  EXPECT_TRUE(IsUuid(id)) << "the engine writes its own id: " << id;
  auto found = engine_->FindOne(::tools::testing::test_ctx(), "collection_1", id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at("b").text(), "x");

  // The last text has the right length and dashes and differs from a valid id by its final g
  // alone, so a check of the shape without the digits would let it through. The four calls must
  // all report the same parse error.
  for (const std::string bad : {"abc", "", "' OR 1=1 --", "00000000-0000-0000-0000-00000000000g"}) {
    auto f = engine_->FindOne(::tools::testing::test_ctx(), "collection_1", bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_TRUE(common::is_error(f.error(), ErrUnableParseUuid()));
    EXPECT_TRUE(common::is_error(
        engine_->UpdateOne(::tools::testing::test_ctx(), "collection_1", bad, {{"b", Value{"y"}}}).error(),
        ErrUnableParseUuid()));
    EXPECT_TRUE(common::is_error(engine_->DeleteOne(::tools::testing::test_ctx(), "collection_1", bad).error(),
                                 ErrUnableParseUuid()));
    EXPECT_TRUE(common::is_error(
        engine_
            ->UpdateMany(::tools::testing::test_ctx(), "collection_1", {bad}, {{{{"b", ColumnType::Text}, Value{"y"}}}})
            .error(),
        ErrUnableParseUuid()));
  }
  // An empty Value is written as NULL, not skipped, while c, which the insert did not name,
  // receives its first value.
  ASSERT_TRUE(engine_->UpdateOne(::tools::testing::test_ctx(), "collection_1", id, {{"b", Value{}}, {"c", Value{3.0}}})
                  .has_value());
  found = engine_->FindOne(::tools::testing::test_ctx(), "collection_1", id);
  EXPECT_TRUE(found->at("b").is_null());
  EXPECT_EQ(found->at("c").get<double>(), 3.0);
  ASSERT_TRUE(engine_->ClearColumn(::tools::testing::test_ctx(), "collection_1", "c").has_value());
  // at("c") throws if the key is absent, so this also shows that clearing empties the column's
  // values and keeps the column.
  EXPECT_TRUE(engine_->FindOne(::tools::testing::test_ctx(), "collection_1", id)->at("c").is_null());
  ASSERT_TRUE(engine_->DeleteOne(::tools::testing::test_ctx(), "collection_1", id).has_value());
  // Looking up a well-formed id that has no row is a success with an empty row, unlike a malformed
  // id, which is an error.
  EXPECT_TRUE(engine_->FindOne(::tools::testing::test_ctx(), "collection_1", id)->empty());
}

TEST_P(Engines, UpdateManyGroupsValuesByIdAndColumn) {
  make("collection_1", 3);
  // Sorting by a ties the ids to known rows: id0 is the row with a = 0 and id1 the one with a = 1.
  auto rows = engine_->SafeQuery(Ctx(), "select id, a from collection_1 order by a");
  ASSERT_TRUE(rows.has_value());
  const std::string id0 = rows->at(0).at("id").text(), id1 = rows->at(1).at("id").text();
  const Column a{"a", ColumnType::Number}, b{"b", ColumnType::Text};
  // id0 twice: the later row wins for a; b is written only for the ids whose rows carry it.
  ASSERT_TRUE(engine_
                  ->UpdateMany(::tools::testing::test_ctx(), "collection_1", {id0, id1, id0},
                               {{{a, Value{100.0}}, {b, Value{"first"}}}, {{a, Value{200.0}}}, {{a, Value{300.0}}}})
                  .has_value());
  // Sorted by c this time, because the update rewrites a to 300, 200 and 2, which would reverse
  // the order. No row names c, so it keeps 0, 10 and 20.
  auto after = engine_->SafeQuery(Ctx(), "select a, b from collection_1 order by c");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at(0).at("a").get<double>(), 300.0);
  // The second row for id0 does not name b, and that must not wipe the value given by its first
  // row.
  EXPECT_EQ(after->at(0).at("b").text(), "first");
  EXPECT_EQ(after->at(1).at("a").get<double>(), 200.0);
  if (GetParam() == "clickhouse")  // one mutation per row there: a column the row does not name stays
    EXPECT_EQ(after->at(1).at("b").text(), "r1");
  else EXPECT_TRUE(after->at(1).at("b").is_null()) << "a column the row does not name becomes NULL";
  EXPECT_EQ(after->at(2).at("a").get<double>(), 2.0);
  // Ids and rows are paired by position, so one id for two rows leaves a row without a target and
  // the call is refused.
  EXPECT_FALSE(
      engine_->UpdateMany(::tools::testing::test_ctx(), "collection_1", {id0}, {{{a, Value{1.0}}}, {{a, Value{2.0}}}})
          .has_value())
      << "fewer ids than rows";
}

// The ids every bulk write checks: the 36-character form only, either case of hex digits.
TEST(IsUuid, TheTextFormOnly) {
  for (const char* good : {"0b8e2a4c-6f1d-4e3a-9c5b-7d2f1a0e8c63", "0B8E2A4C-6F1D-4E3A-9C5B-7D2F1A0E8C63"})
    EXPECT_TRUE(IsUuid(good)) << good;
  // Five of these are exactly 36 characters or differ from a valid id in one place, so neither the
  // length nor the digits alone decide: dashes must stand at their positions, and a trailing
  // space, a quote or braces are refused.
  for (const char* bad : {"", "0b8e2a4c6f1d4e3a9c5b7d2f1a0e8c63", "0b8e2a4c-6f1d-4e3a-9c5b-7d2f1a0e8c6",
                          "0b8e2a4c-6f1d-4e3a-9c5b-7d2f1a0e8c63 ", "0b8e2a4c-6f1d-4e3a-9c5b_7d2f1a0e8c63",
                          "0b8e2a4g-6f1d-4e3a-9c5b-7d2f1a0e8c63", "0b8e2a4c-6f1d-4e3a-9c5b-7d2f1a0e8c6'",
                          "{b8e2a4c-6f1d-4e3a-9c5b-7d2f1a0e8c6}"})
    EXPECT_FALSE(IsUuid(bad)) << bad;
}

TEST_P(Engines, AggregateAndCountShareOneRuleGroup) {
  make("collection_1", 6);
  common::Rule r = table("collection_1");
  r.Column = {{"b", "", ""}, {"a", "", ""}};
  r.Filter = {filter("a", "GTE", 2.0)};
  r.Sort = {{"a", common::kOrderDesc}};
  r.Limit = 2;
  const RuleGroup rules{r};
  // Kept to compare with after both calls, since the same rules object is passed to Aggregate and
  // then to Count and neither may add to or strip its filters and columns.
  const RuleGroup copy = rules;
  auto rows = engine_->Aggregate(Ctx(), rules);
  auto n = engine_->Count(Ctx(), rules);
  ASSERT_TRUE(rows.has_value()) << rows.error().what();
  ASSERT_TRUE(n.has_value()) << n.error().what();
  // Rows have a = 0 to 5 and the filter keeps 2, 3, 4 and 5, so the count is 4: it ignores Limit,
  // while the page stops at 2 rows. Sorted descending, the page starts with a = 5, hence "r5".
  EXPECT_EQ(*n, 4);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).at("b").text(), "r5");
  EXPECT_EQ(rules.front().Filter.size(), copy.front().Filter.size());
  EXPECT_EQ(rules.front().Column.size(), copy.front().Column.size());

  common::Rule unknown = table("collection_1");
  unknown.Column = {{"nope", "", ""}};
  EXPECT_FALSE(engine_->Aggregate(Ctx(), {unknown}).has_value());
  EXPECT_FALSE(engine_->Count(Ctx(), {unknown}).has_value()) << "a failing count is an error, not 0";
  common::Rule open = table("collection_1");
  open.Filter = {filter("a", "GT", nullptr)};
  EXPECT_FALSE(engine_->Count(Ctx(), {open}).has_value()) << "a filter without condition is refused";
  // The context is cancelled before the call, and the rules are the ones that worked above, so the
  // failure can come only from the context.
  auto [ended, cancel] = Ctx().with_cancel();
  cancel();
  EXPECT_FALSE(engine_->Aggregate(ended, rules).has_value()) << "an ended context runs nothing";
}

TEST_P(Engines, TransactionalReplacements) {
  make("collection_5", 3);
  make("collection_6", 2);
  // The collection had 3 rows and the query yields 2, so the count tells old content from new. The
  // _new table used on the way must be gone from under that name afterwards.
  ASSERT_TRUE(
      engine_->ReplaceCollectionByQuery(::tools::testing::test_ctx(), "collection_5", "select * from collection_6")
          .has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5"), 2);
  EXPECT_FALSE(engine_->SafeQuery(Ctx(), "select * from collection_5_new").has_value());

  // An existing collection_5_new makes the create fail: nothing changes.
  make("collection_5_new", 1);
  // The query would yield 1 row, so a count still at 2 proves that the old content stayed in
  // place.
  EXPECT_FALSE(
      engine_
          ->ReplaceCollectionByQuery(::tools::testing::test_ctx(), "collection_5", "select * from collection_6 limit 1")
          .has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5"), 2);
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5_new"), 1);

  // The one-row collection takes over the name collection_5, so its own name stops existing;
  // counting a collection that does not exist is an error, not 0.
  ASSERT_TRUE(engine_->ReplaceCollectionByCollection(::tools::testing::test_ctx(), "collection_5", "collection_5_new")
                  .has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5"), 1);
  EXPECT_FALSE(engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5_new").has_value());
  // A missing new collection: the old table stays whole under its name on every engine, those whose DDL
  // commits at once (MySQL) or that have no transactions (ClickHouse) too.
  EXPECT_FALSE(
      engine_->ReplaceCollectionByCollection(::tools::testing::test_ctx(), "collection_5", "collection_missing")
          .has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5"), 1);
  // A failed swap must not leave the old table parked under the _old name.
  EXPECT_FALSE(engine_->CollectionCount(::tools::testing::test_ctx(), "collection_5_old").has_value());
}

TEST_P(Engines, OverrideUnionAndPermute) {
  make("collection_10", 10);
  make("collection_12", 12);
  // Ids are generated by the engine, so the two sets share no id and tell which collection a
  // result row took its id from.
  auto ids10 = ids_of(*engine_->SafeQuery(Ctx(), "select id from collection_10"));
  auto ids12 = ids_of(*engine_->SafeQuery(Ctx(), "select id from collection_12"));

  // One call of OverriddenCollection: the two collections, the pairs of column indexes to
  // override, the set the result's ids must come from and the expected total.
  struct Case {
    const char* what;
    std::string first, second;
    std::map<int, int> cols;
    const std::set<std::string>* ids_from;
    std::int64_t total;
  };
  const std::vector<Case> cases{
      {"10 over 12: ids from the second", "collection_10", "collection_12", {{0, 1}}, &ids12, 12},
      {"12 over 10: ids from the first", "collection_12", "collection_10", {{0, 1}}, &ids12, 12},
      {"every column overridden: ids from the second, rows without data left out",
       "collection_12",
       "collection_10",
       {{0, 0}, {1, 1}, {2, 2}},
       &ids10,
       10},
  };
  for (const auto& c : cases) {
    // The limit of 100 is above the largest total, 12, so the page holds the whole result and its
    // ids can be compared as a set.
    auto page = engine_->OverriddenCollection(Ctx(), c.first, c.second, c.cols, {.Limit = 100});
    ASSERT_TRUE(page.has_value()) << c.what << ": " << page.error().what();
    EXPECT_EQ(page->total, c.total) << c.what;
    std::size_t from = 0;
    for (const auto& id : ids_of(page->rows)) from += c.ids_from->count(id);
    // Counts the distinct ids of the page found in the expected set. With 12 rows and 12 ids it
    // must reach 12, so a foreign or a repeated id makes it fall short.
    EXPECT_EQ(from, std::min<std::size_t>(page->rows.size(), c.ids_from->size())) << c.what;
  }
  auto fifteen = engine_->OverriddenCollection(Ctx(), "collection_12", "collection_10", {{0, 1}}, {});
  ASSERT_TRUE(fifteen.has_value());
  EXPECT_LE(fifteen->rows.size(), 15u);
  make("collection_30", 30);
  // Without a limit a page is 15 rows, while total still counts both collections: 30 + 10 = 40.
  auto limit0 = engine_->UnionCollections(Ctx(), "collection_30", "collection_10", {});
  ASSERT_TRUE(limit0.has_value()) << limit0.error().what();
  EXPECT_EQ(limit0->rows.size(), 15u);
  EXPECT_EQ(limit0->total, 40);

  // Both collections have three columns besides id, so valid indexes run from 0 to 2. The maps try
  // -1, 3 and -2, on the key side and on the value side.
  for (const auto& bad : std::vector<std::map<int, int>>{{{-1, 0}}, {{3, 0}}, {{0, 3}}, {{0, -2}}}) {
    auto r = engine_->OverriddenCollection(Ctx(), "collection_10", "collection_12", bad, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "OverriddenCollection: colsToOverride idx more then len of columns");
  }
  // With no columns given, the collection has just its id, which does not count as a column;
  // override and union both refuse it, each with its own message.
  ASSERT_TRUE(engine_->CreateCollection(::tools::testing::test_ctx(), "collection_ids", {}).has_value());
  EXPECT_EQ(engine_->OverriddenCollection(Ctx(), "collection_ids", "collection_10", {}, {}).error().what(),
            "OverriddenCollection: Got empty columns");
  EXPECT_EQ(engine_->UnionCollections(Ctx(), "collection_10", "collection_ids", {}).error().what(),
            "getUnionCollections: Got empty columns");
  make("collection_4c", 2,
       {{"a", ColumnType::Number}, {"b", ColumnType::Text}, {"c", ColumnType::Number}, {"d", ColumnType::Text}});
  EXPECT_EQ(engine_->UnionCollections(Ctx(), "collection_10", "collection_4c", {}).error().what(),
            "getUnionCollections: len of collection's column should be same");

  // Permute [[2, 0]] over a, b, c: c, a, b as col_0, col_1, col_2; limit 0 gives no rows but the count.
  auto none = engine_->ReplaceCollectionByCollectionWithPermute(::tools::testing::test_ctx(), "collection_10",
                                                                "collection_12", {{2, 0}}, false, 0, 0);
  ASSERT_TRUE(none.has_value()) << none.error().what();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 12);
  auto permuted = engine_->ReplaceCollectionByCollectionWithPermute(::tools::testing::test_ctx(), "collection_10",
                                                                    "collection_12", {{2, 0}}, true, 0, 100);
  ASSERT_TRUE(permuted.has_value()) << permuted.error().what();
  EXPECT_EQ(names("select * from collection_10"), (std::vector<std::string>{"id", "col_0", "col_1", "col_2"}));
  // col_1 holds the former a, so this picks the row made with i = 3: col_0 is the former c, 30,
  // and col_2 the former b, "r3".
  auto row = engine_->SafeQuery(Ctx(), "select col_0, col_1, col_2 from collection_10 where col_1 = 3");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at(0).at("col_0").get<double>(), 30.0);
  EXPECT_EQ(row->at(0).at("col_2").text(), "r3");
  EXPECT_FALSE(engine_->CollectionCount(::tools::testing::test_ctx(), "collection_12").has_value())
      << "the new collection is dropped";
  EXPECT_FALSE(engine_
                   ->ReplaceCollectionByCollectionWithPermute(::tools::testing::test_ctx(), "collection_10",
                                                              "collection_ids", {}, false, 0, 5)
                   .has_value());
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores. The suite is expanded when googletest starts, so tests of Engines defined further
// down run for these values as well.
INSTANTIATE_TEST_SUITE_P(Cache, Engines,
                         ::testing::Values("sqlite", "mysql", "postgres", "postgres_defaults", "clickhouse"),
                         [](const auto& info) { return info.param; });

// A deadline on the caller's context ends a running rule query (a join of 20,000 by 20,000 rows on one
// value) within a few seconds, with the context's error; the engine answers afterwards.
TEST_P(Engines, AnEndingContextStopsARunningAggregate) {
  if (GetParam() == "postgres_defaults") GTEST_SKIP() << "the same connection as the postgres case";
  for (const char* name : {"collection_l", "collection_r"}) {
    ASSERT_TRUE(
        engine_
            ->CreateCollection(::tools::testing::test_ctx(), name, {{"a", ColumnType::Number}, {"k", ColumnType::Text}})
            .has_value());
    // 20 batches of 1000 make 20,000 rows per collection. The same k in each row makes every left
    // row match every right one, 400 million pairs in the join.
    for (int chunk = 0; chunk < 20; ++chunk) {
      std::vector<RowMap> rows(1000, RowMap{{"a", Value{1.0}}, {"k", Value{"x"}}});
      auto st = engine_->InsertMany(::tools::testing::test_ctx(), name, rows);
      ASSERT_TRUE(st.has_value()) << st.error().what();
    }
  }
  common::Rule left = table("collection_l");
  // A sum needs the whole join before its first row can be returned, so the query cannot end early
  // with a partial page.
  left.Column = {{"a", "s", "SUM"}};
  common::Rule right = abstract_sql_builder::fixtures::joined("collection_r", "INNER", "k", "collection_l", "k");
  const auto start = std::chrono::steady_clock::now();
  // The timeout is set here, after the rows are loaded, so the 300 ms cover the aggregate alone.
  auto rows = engine_->Aggregate(Ctx().with_timeout(std::chrono::milliseconds(300)), {left, right});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rows.has_value()) << "the join finished before the deadline";
  // The error must be the context's own type, so that callers can tell a deadline from a database
  // failure. The 10 seconds below leave slack for slow machines while still catching a query that
  // runs on.
  EXPECT_TRUE(rows.error().is<tools::platform::DeadlineExceeded>()) << rows.error().what();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_l"), 20000)
      << "the engine answers after the interruption";
}
