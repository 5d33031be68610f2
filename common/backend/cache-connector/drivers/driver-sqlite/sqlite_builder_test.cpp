/*
 * Pins the SQL text and bound arguments that the SQLite builder produces, without opening a
 * database. A table of expected results covers the shared rule sets, each in a plain and a
 * counting form, and a smaller case builds one rule by hand to check pattern and date filters.
 * Values never appear in the SQL: each one becomes a ? and travels in the argument list, so text
 * and arguments have to be checked together. The last test covers the helper that rewrites a
 * datetime operand into the text form the driver writes to the database.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_sqlite;

TEST(SqliteBuilder, DashboardGoldens) {
  // An entry holds the rule set, whether the counting form is built, the expected text and the
  // expected arguments. The counting form wraps the query in SELECT count(*) FROM (...) ss and
  // drops the outer ORDER BY, LIMIT and OFFSET: "aggregates" loses LIMIT 10 OFFSET 1. Where the
  // build fails, as for median, the text is the error message and the arguments are empty.
  const std::vector<Golden> goldens{
      {"aggregates",
       false,
       "SELECT `collection_1`.`col_1`, (SUM(`collection_1`.`col_2`)) AS `s`, (AVG(`collection_1`.`col_2`)) AS `a`, "
       "(COUNT(`collection_1`.`col_3`)) AS `n`, (COUNT(DISTINCT `collection_1`.`col_3`)) AS `d`, "
       "(MIN(`collection_1`.`col_2`)) AS `lo`, (MAX(`collection_1`.`col_2`)) AS `hi` FROM `collection_1` GROUP BY "
       "`collection_1`.`col_1` ORDER BY `hi` DESC,`collection_1`.`col_1` ASC LIMIT 10 OFFSET 1",
       {}},
      {"aggregates",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, (SUM(`collection_1`.`col_2`)) AS `s`, "
       "(AVG(`collection_1`.`col_2`)) AS `a`, (COUNT(`collection_1`.`col_3`)) AS `n`, (COUNT(DISTINCT "
       "`collection_1`.`col_3`)) AS `d`, (MIN(`collection_1`.`col_2`)) AS `lo`, (MAX(`collection_1`.`col_2`)) AS `hi` "
       "FROM `collection_1` GROUP BY `collection_1`.`col_1`) ss",
       {}},
      {"median", false, "AbstractSqlBuilder MapperBuild makeQueryCommon failed: func median not implemented", {}},
      {"median", true, "AbstractSqlBuilder MapperBuildCount makeQueryCommon failed: func median not implemented", {}},
      {"filters",
       false,
       "SELECT `collection_1`.`col_1`, `collection_1`.`col_2` FROM `collection_1` WHERE (`collection_1`.`col_1` is not "
       "null AND (`collection_1`.`col_3` LIKE ? OR LOWER(`collection_1`.`col_3`) NOT LIKE LOWER(?) AND "
       "`collection_1`.`col_3` LIKE ?) AND (`collection_1`.`col_2` IN (?,?) or `collection_1`.`col_2` is null) AND "
       "(`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND `collection_1`.`col_2` > ? AND "
       "`collection_1`.`col_2` <= ? AND (date(`collection_1`.`col_4`) >= ? AND date(`collection_1`.`col_4`) <= ?) AND "
       "`collection_1`.`col_5` = ? AND LOWER(`collection_1`.`col_3`) LIKE LOWER(?)) ORDER BY `collection_1`.`col_2` "
       "ASC",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, `collection_1`.`col_2` FROM `collection_1` WHERE "
       "(`collection_1`.`col_1` is not null AND (`collection_1`.`col_3` LIKE ? OR LOWER(`collection_1`.`col_3`) NOT "
       "LIKE LOWER(?) AND `collection_1`.`col_3` LIKE ?) AND (`collection_1`.`col_2` IN (?,?) or "
       "`collection_1`.`col_2` is null) AND (`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND "
       "`collection_1`.`col_2` > ? AND `collection_1`.`col_2` <= ? AND (date(`collection_1`.`col_4`) >= ? AND "
       "date(`collection_1`.`col_4`) <= ?) AND `collection_1`.`col_5` = ? AND LOWER(`collection_1`.`col_3`) LIKE "
       "LOWER(?))) ss",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"join",
       false,
       "SELECT (`collection_1`.`col_1`) AS `k`, (SUM(`collection_1`.`col_2`)) AS `total`, "
       "(MAX(`collection_2`.`col_9`)) AS `extra` FROM `collection_1` INNER JOIN `collection_2` on `collection_2`.`ref` "
       "= `collection_1`.`col_1` WHERE (`collection_1`.`col_2` >= ?) AND (`collection_2`.`col_9` < ?) GROUP BY "
       "`collection_1`.`col_1` ORDER BY `extra` DESC LIMIT 20",
       {"1", "50"}},
      {"join",
       true,
       "SELECT count(*) FROM (SELECT (`collection_1`.`col_1`) AS `k`, (SUM(`collection_1`.`col_2`)) AS `total`, "
       "(MAX(`collection_2`.`col_9`)) AS `extra` FROM `collection_1` INNER JOIN `collection_2` on `collection_2`.`ref` "
       "= `collection_1`.`col_1` WHERE (`collection_1`.`col_2` >= ?) AND (`collection_2`.`col_9` < ?) GROUP BY "
       "`collection_1`.`col_1`) ss",
       {"1", "50"}},
      {"outer select",
       false,
       "SELECT `s` FROM (SELECT `collection_1`.`col_1`, (SUM(`collection_1`.`col_2`)) AS `s` FROM `collection_1` GROUP "
       "BY `collection_1`.`col_1`) t ORDER BY `s` DESC LIMIT 3",
       {}},
      {"outer select",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, (SUM(`collection_1`.`col_2`)) AS `s` FROM `collection_1` "
       "GROUP BY `collection_1`.`col_1`) ss",
       {}},
  };
  // ADD_FAILURE does not end the test, so one run reports every mismatch.
  for (const auto& d : golden_diffs(SqlLiteSqlBuilderHolder{}, Dialect::sqlite(), goldens)) ADD_FAILURE() << d;
}

TEST(SqliteBuilder, CaseInsensitivePatternsAndDates) {
  // No columns are selected here, which is why the expected query starts with SELECT *.
  Rule r = table("collection_1");
  // The operators decide where the wildcards go: LIKE_I turns Ab into %Ab%, while NEND_LIKE_I puts
  // one in front alone, so x becomes %x.
  r.Filter = {filter("col_1", "LIKE_I", "Ab"), filter("col_1", "NEND_LIKE_I", "x"),
              filter("col_4", "EQ", "2024-01-02")};
  auto b = show(SqlLiteSqlBuilderHolder{}.MapperBuild(Statement(Dialect::sqlite()), {r}));
  // LOWER stands around both the column and the placeholder, so the argument keeps its own case.
  // The date filter wraps the column in date(), which drops the time of day, so a row from any
  // hour of 2024-01-02 matches.
  EXPECT_EQ(b.sql,
            "SELECT * FROM `collection_1` WHERE (LOWER(`collection_1`.`col_1`) LIKE LOWER(?) AND "
            "LOWER(`collection_1`.`col_1`) NOT LIKE LOWER(?) AND date(`collection_1`.`col_4`) = ?)");
  // Arguments follow the order of the placeholders; a swap would bind a value to the wrong
  // condition.
  EXPECT_EQ(b.args, (std::vector<std::string>{"\"%Ab%\"", "\"%x\"", "\"2024-01-02\""}));
}

// SQLite compares these datetimes as text, so an operand must be spelled like the stored values.
// With a T left in, 2024-01-08T03:10:11 would sort after a stored 2024-01-08 23:00:00, because T
// is greater than a space.
TEST(SqliteBuilder, DatetimeOperandsTakeTheStoredForm) {
  // A zero fraction disappears entirely, and Z becomes +00:00.
  EXPECT_EQ(StoredDatetimeText("2024-01-08T03:10:11.000Z"), "2024-01-08 03:10:11+00:00");
  // Trailing zeros of the fraction go too: .250 becomes .25.
  EXPECT_EQ(StoredDatetimeText("2024-01-08T03:10:11.250Z"), "2024-01-08 03:10:11.25+00:00");
  // A bare date stays as it is; being a prefix of that day's stored texts, it sorts before all of
  // them.
  EXPECT_EQ(StoredDatetimeText("2024-01-08"), "2024-01-08");
  // Text that is no date passes through unchanged instead of raising an error.
  EXPECT_EQ(StoredDatetimeText("not a date"), "not a date");
}
