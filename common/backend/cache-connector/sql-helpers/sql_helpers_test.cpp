/*
 * Checks the SQL helpers at two levels: type names, row ids and statement texts are compared with
 * exact expectations, then one shared scenario runs the mapper operations on SQLite, PostgreSQL
 * and MariaDB. The scenario is a chain in which later steps rely on the rows left by earlier ones,
 * so its counts hold only in the written order. The inserts write generated ids back into the
 * caller's row maps, and the later find, update and delete calls take their ids from there.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/backend/cache-connector/sql-helpers/custom_scheme.hpp"
#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "common/backend/cache-connector/sql-helpers/dialector_mssql.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector::sql_helpers;
using cache_connector::abstract_sql_builder::Dialect;
using cache_connector::common::Column;
using cache_connector::common::ColumnType;
using cache_connector::common::Value;

// Several names differ only slightly but land in different types: `bit` is Boolean while `bit(1)`
// is Text, `time` is Text while `time.Time` is DateTime, and `point_date` is a Number although it
// contains `date`. Case does not matter, as `bit` and `BIT` show.
TEST(SqlHelpers, DetectBaseType) {
  const std::vector<std::pair<ColumnType, std::vector<const char*>>> cases{
      {ColumnType::Number,
       {"int4", "BIGINT", "Float64", "decimal(10,2)", "NUMBER", "double precision", "money", "real", "interval",
        "point_date"}},
      {ColumnType::DateTime, {"date", "DateTime64(3)", "timestamp with time zone", "time.Time"}},
      {ColumnType::Boolean, {"bool", "boolean", "bit", "BIT"}},
      {ColumnType::Text, {"bit(1)", "time", "varchar(255)", "uuid", "text", ""}},
  };
  for (const auto& [want, names] : cases)
    for (const char* n : names) EXPECT_EQ(DetectBaseType(n), want) << n;
}

TEST(SqlHelpers, CustomSchemeToTable) {
  // Each entry is schema, table, column, type. The two public.a entries are not adjacent yet merge
  // into one table, while other.a stays apart because the schema is part of the key, so four
  // entries give three tables.
  auto tables = CustomSchemeToTable({{"public", "a", "x", "int4"},
                                     {"public", "b", "y", "text"},
                                     {"public", "a", "z", "bool"},
                                     {"other", "a", "w", "text"}});
  // Has to stop the test on a mismatch, because the checks below index tables[0] to tables[2].
  ASSERT_EQ(tables.size(), 3u);
  // Tables keep the order of their first entry, and columns keep their input order within a table.
  EXPECT_EQ(tables[0], (cache_connector::common::Table{"a", "public", {{"x", "int4"}, {"z", "bool"}}}));
  EXPECT_EQ(tables[1], (cache_connector::common::Table{"b", "public", {{"y", "text"}}}));
  EXPECT_EQ(tables[2].Scheme, "other");
  EXPECT_TRUE(CustomSchemeToTable({}).empty());
  // A name that is already quoted, part by part, comes back unchanged instead of being quoted
  // twice.
  EXPECT_EQ(DialectorMSSql::Quote("\"a\".\"b\""), "\"a\".\"b\"");
}

// Row ids are canonical version-4 UUID texts: lower-case hex 8-4-4-4-12, version nibble 4, variant 8..b.
TEST(SqlHelpers, NewRowIdIsCanonicalVersion4) {
  // Collects single and batch ids together, so a repeat within either group or between them makes
  // the final size fall below 2000.
  std::set<std::string> seen;
  auto batch = NewRowIds(1000);
  ASSERT_EQ(batch.size(), 1000u);
  EXPECT_TRUE(NewRowIds(0).empty());
  for (int i = 0; i < 2000; ++i) {
    // Rounds 0 to 999 call NewRowId; round 1000 reads batch[0] and round 1999 reads batch[999].
    const std::string id = i < 1000 ? NewRowId() : batch[i - 1000];
    // Guards the fixed positions read below, the highest being index 23.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) ASSERT_EQ(id[k], '-') << id;
      else ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
    }
    // Index 14 opens the third group (8 + 1 + 4 + 1) and index 19 the fourth (14 + 4 + 1); they
    // hold the version and the variant.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SqlHelpers, StatementTexts) {
  const auto pg = Dialect::postgres();
  EXPECT_EQ(CollectionCountText(pg, "collection_1"), "select count(*) from (select * from \"collection_1\") a");
  // The index name is built as idx_, table, column. The surrounding newlines and tabs are part of
  // the compared text.
  EXPECT_EQ(CreateIndexQuery(Dialect::mysql(), "c", "col_1"), "\n\t\tCREATE INDEX `idx_c_col_1` ON `c` (`col_1`)\n\t");
  EXPECT_EQ(DropQuery(Dialect::sqlite(), "c"), "DROP TABLE if exists `c`;");

  // The second row has no col_2, so NULL is written into the text and takes no placeholder: its
  // numbering goes straight from $4 for col_1 to $5 for the id.
  auto many = InsertManyQuery(pg, "c", {{{"col_1", 1}, {"col_2", "x"}, {"id", "i1"}}, {{"col_1", 2}, {"id", "i2"}}});
  EXPECT_EQ(many->sql, "INSERT INTO \"c\" (\"col_1\",\"col_2\",\"id\") VALUES ($1,$2,$3),($4,NULL,$5)");
  EXPECT_EQ(InsertManyQuery(pg, "c", {}).error().what(), "empty slice found");
  // A null value is likewise written as NULL rather than bound, which is why the id is $2 and not
  // $3.
  auto upd = UpdateOneQuery(pg, "c", "i1", {{"col_1", 5}, {"col_2", nullptr}});
  EXPECT_EQ(upd.sql, "UPDATE \"c\" SET \"col_1\" = $1, \"col_2\" = NULL WHERE id = $2");
  EXPECT_EQ(FindOneQuery(Dialect::sqlserver(), "c", "i").sql,
            "SELECT * FROM \"c\" WHERE id = @p1 ORDER BY (SELECT NULL) OFFSET 0 ROW FETCH NEXT 1 ROWS ONLY");

  // Multi-row updates bind the ids: an id holding a quote cannot change the statement.
  const Column num{"col_1", ColumnType::Number}, text{"col_2", ColumnType::Text};
  auto cast = [](ColumnType t) { return t == ColumnType::Number ? std::string("::float") : std::string(); };
  // Values are regrouped by column, one CASE each. The id a'b comes twice: its later col_1 value 3
  // replaces 1 in the first branch, while "p" from its first row survives for col_2. The IN list
  // still repeats the id, giving $7 to $9.
  auto q = UpdateManyQuery(pg, "c", {"a'b", "x", "a'b"}, {{{num, 1.0}, {text, "p"}}, {{num, 2.0}}, {{num, 3.0}}}, cast);
  EXPECT_EQ(q->sql,
            "UPDATE \"c\" SET \"col_1\"=(CASE WHEN id = $1 THEN $2::float WHEN id = $3 THEN $4::float end), "
            "\"col_2\"=(CASE WHEN id = $5 THEN $6 end) WHERE id IN ($7,$8,$9)");
  std::vector<std::string> args;
  for (const auto& a : q->args) args.push_back(a.debug_string());
  // Argument order must follow the placeholders: id and value pairs for col_1, then for col_2,
  // then the ids of the IN list. debug_string puts quotes around texts but not numbers.
  EXPECT_EQ(args, (std::vector<std::string>{"\"a'b\"", "3", "\"x\"", "2", "\"a'b\"", "\"p\"", "\"a'b\"", "\"x\"",
                                            "\"a'b\""}));
  // One id with no row of values is an error, not a statement.
  EXPECT_FALSE(UpdateManyQuery(pg, "c", {"a"}, {}).has_value());
}

namespace {

// Needs a database without collection_1, since ddl creates it. A failed ASSERT leaves only this
// function, so the caller still goes on to the next engine.
void exercise(tools::db::Conn& conn, const std::string& ddl) {
  // The same lines run for three engines; the trace adds the dialect name to a failure message.
  SCOPED_TRACE(std::string(cache_connector::abstract_sql_builder::Dialect(DialectOf(conn)).name));
  ASSERT_TRUE(conn.exec_script(::tools::testing::test_ctx(), ddl).has_value());
  RowMap one{{"id", "mine"}, {"col_1", 1.5}, {"col_2", "it's"}};
  ASSERT_TRUE(MapperInsertOne(::tools::testing::test_ctx(), conn, "collection_1", one).has_value());
  const std::string id = one.at("id").text();
  EXPECT_EQ(id.size(), 36u);  // a fresh UUID replaced the caller's id
  std::vector<RowMap> many{{{"col_1", 2.0}, {"col_2", "b"}}, {{"col_1", 3.0}}};
  ASSERT_TRUE(MapperInsertMany(::tools::testing::test_ctx(), conn, "collection_1", many).has_value());
  EXPECT_NE(many[0].at("id"), many[1].at("id"));
  // One row from the single insert plus two from the batch.
  EXPECT_EQ(*CollectionCount(::tools::testing::test_ctx(), conn, "collection_1"), 3);

  auto found = MapperFindOne(::tools::testing::test_ctx(), conn, "collection_1", many[1].at("id").text());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->at("col_2").is_null());  // the missing name was written as NULL
  // An id that matches nothing is a success with an empty row, not an error.
  EXPECT_TRUE(MapperFindOne(::tools::testing::test_ctx(), conn, "collection_1", "00000000-0000-4000-8000-000000000000")
                  ->empty());

  ASSERT_TRUE(
      MapperUpdateOne(::tools::testing::test_ctx(), conn, "collection_1", id, {{"col_1", 5.0}, {"col_2", nullptr}})
          .has_value());
  auto updated = *MapperFindOne(::tools::testing::test_ctx(), conn, "collection_1", id);
  EXPECT_EQ(*ToDbValue(updated.at("col_1")).as_double(), 5.0);
  EXPECT_TRUE(updated.at("col_2").is_null());

  // The update with bound ids writes row i's values into the row of ids[i].
  const Column num{"col_1", ColumnType::Number};
  // Uses the ids written back by MapperInsertMany, so the update reaches exactly those two rows.
  auto q = UpdateManyQuery(DialectOf(conn), "collection_1", {many[0].at("id").text(), many[1].at("id").text()},
                           {{{num, 20.0}}, {{num, 30.0}}});
  ASSERT_TRUE(conn.query_native(::tools::testing::test_ctx(), q->sql,
                                [&] {
                                  tools::db::Params p;
                                  // The builder's values have to be converted to driver values, in
                                  // unchanged order, because placeholders match by position.
                                  for (auto& a : q->args) p.push_back(ToDbValue(a));
                                  return p;
                                }())
                  .has_value());
  // The rows now hold 5, 20 and 30, so two pass the filter.
  EXPECT_EQ(*CountFromQuery(::tools::testing::test_ctx(), conn, "select * from collection_1 where col_1 >= 20"), 2);

  // Removes the row holding 5. Clearing col_2 then turns the remaining "b" into NULL, so both rows
  // left match the next count.
  ASSERT_TRUE(MapperDeleteOne(::tools::testing::test_ctx(), conn, "collection_1", id).has_value());
  ASSERT_TRUE(MapperClearColumn(::tools::testing::test_ctx(), conn, "collection_1", "col_2").has_value());
  EXPECT_EQ(*CountFromQuery(::tools::testing::test_ctx(), conn, "select * from collection_1 where col_2 is null"), 2);

  // REAL, double precision and FLOAT all have to come out as Number here, whichever engine ran the
  // query.
  auto cols = GetColumnsByQuery(::tools::testing::test_ctx(), conn, "select id, col_1, col_2 from collection_1");
  ASSERT_TRUE(cols.has_value());
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[1], (Column{"col_1", ColumnType::Number}));
  EXPECT_EQ((*cols)[2], (Column{"col_2", ColumnType::Text}));
}

}  // namespace

// The DDL differs by engine but keeps the same column names. MariaDB cannot key a TEXT column
// without a length, hence varchar(36), which exactly fits a row id.
TEST(SqlHelpersOnServer, MapperOperations) {
  tools::testing::SqliteFile lite;
  exercise(*lite.connect(), "CREATE TABLE collection_1 (id BLOB PRIMARY KEY, col_1 REAL, col_2 TEXT)");
  tools::testing::PgDatabase pg;
  exercise(*pg.connect(), "CREATE TABLE collection_1 (id text PRIMARY KEY, col_1 double precision, col_2 text)");
  tools::testing::MariaDatabase my;
  exercise(*my.connect(), "CREATE TABLE collection_1 (id varchar(36) PRIMARY KEY, col_1 FLOAT, col_2 TEXT)");
}
