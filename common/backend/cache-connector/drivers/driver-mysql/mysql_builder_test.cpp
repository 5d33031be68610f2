/*
 * Pins the exact MySQL text and arguments that the builder holder produces, without a database.
 * The first test compares the shared dashboard rule sets with stored statements, in both the page
 * form and the count form. The second builds small rules by hand to reach the join types, pattern
 * words and failing input that those rule sets leave out. Both go through the mapper builds, so
 * values show up as ? in the SQL and separately in an argument list, and a change in spacing or
 * letter case of the SQL is enough to fail.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_mysql;

// The filters entry shows how null is kept apart from the bound values. A null in the IN list
// becomes "or ... is null" and takes no placeholder. NOT IN (7) carries "OR ... IS NULL" because
// in SQL a null column compared with 7 gives null, not true, and such rows would otherwise drop
// out.
TEST(MySqlBuilder, DashboardGoldens) {
  // An entry holds the rule set's name, whether it is the count form, the expected SQL or error
  // text, and the arguments. The count form drops ORDER BY, LIMIT and OFFSET so that the total
  // spans all pages; for the outer select it wraps the inner query alone. Arguments follow
  // placeholder order: filters has 12 of each, from the three patterns at the front to "%Z" at the
  // end. The quote in %a'b% stays as it is because the value is bound, not written into the SQL.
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
       "null AND (`collection_1`.`col_3` LIKE BINARY ? OR LOWER(`collection_1`.`col_3`) NOT LIKE LOWER(?) AND "
       "`collection_1`.`col_3` LIKE BINARY ?) AND (`collection_1`.`col_2` IN (?,?) or `collection_1`.`col_2` is null) "
       "AND (`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND `collection_1`.`col_2` > ? AND "
       "`collection_1`.`col_2` <= ? AND (CAST(`collection_1`.`col_4` AS DATE) >= ? AND CAST(`collection_1`.`col_4` AS "
       "DATE) <= ?) AND `collection_1`.`col_5` = ? AND LOWER(`collection_1`.`col_3`) LIKE LOWER(?)) ORDER BY "
       "`collection_1`.`col_2` ASC",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, `collection_1`.`col_2` FROM `collection_1` WHERE "
       "(`collection_1`.`col_1` is not null AND (`collection_1`.`col_3` LIKE BINARY ? OR LOWER(`collection_1`.`col_3`) "
       "NOT LIKE LOWER(?) AND `collection_1`.`col_3` LIKE BINARY ?) AND (`collection_1`.`col_2` IN (?,?) or "
       "`collection_1`.`col_2` is null) AND (`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND "
       "`collection_1`.`col_2` > ? AND `collection_1`.`col_2` <= ? AND (CAST(`collection_1`.`col_4` AS DATE) >= ? AND "
       "CAST(`collection_1`.`col_4` AS DATE) <= ?) AND `collection_1`.`col_5` = ? AND LOWER(`collection_1`.`col_3`) "
       "LIKE LOWER(?))) ss",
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
  // One failure is added per difference, so a single run reports them together. The median entries
  // match on error text, since the build refuses that function and yields no SQL.
  for (const auto& d : golden_diffs(MySqlSqlBuilderHolder{}, Dialect::mysql(), goldens)) ADD_FAILURE() << d;
}

TEST(MySqlBuilder, JoinsAndPatterns) {
  const MySqlSqlBuilderHolder holder;
  // Join types are compared without regard to case, hence the mixed spellings. Both "full outer"
  // and the unknown "x" fall through to LEFT JOIN instead of failing the build.
  for (auto [type, keyword] : std::vector<std::pair<const char*, const char*>>{{"full outer", "LEFT JOIN"},
                                                                               {"RIGHT OUTER", "RIGHT OUTER JOIN"},
                                                                               {"Inner", "INNER JOIN"},
                                                                               {"x", "LEFT JOIN"}}) {
    auto b =
        show(holder.MapperBuild(Statement(Dialect::mysql()),
                                {table("collection_1"), joined("collection_2", type, "ref", "collection_1", "id")}));
    EXPECT_EQ(b.sql, std::string("SELECT * FROM `collection_1` ") + keyword +
                         " `collection_2` on `collection_2`.`ref` = `collection_1`.`id`");
  }
  Rule r = table("collection_1");
  // One filter for each remaining path: a negated case-sensitive match, a case-insensitive prefix
  // match, and a pattern whose value reads as a date and so adds the cast to the column.
  r.Filter = {filter("col_0", "NLIKE", "a"), filter("col_0", "START_LIKE_I", "B"),
              filter("col_0", "LIKE_I", "2024-01-01")};
  auto b = show(holder.MapperBuild(Statement(Dialect::mysql()), {r}));
  EXPECT_EQ(
      b.sql,
      "SELECT * FROM `collection_1` WHERE (`collection_1`.`col_0` NOT LIKE BINARY ? AND "
      "LOWER(`collection_1`.`col_0`) LIKE LOWER(?) AND LOWER(CAST(`collection_1`.`col_0` AS DATE)) LIKE LOWER(?))");
  // The percent signs belong to the argument, not the SQL: NLIKE gives %a%, START_LIKE_I gives B%.
  // The B keeps its case here because LOWER(?) folds it on the server.
  EXPECT_EQ(b.args, (std::vector<std::string>{"\"%a%\"", "\"B%\"", "\"%2024-01-01%\""}));
  // The three filters before it are valid, so this shows that one pattern without a value fails
  // the whole build; dropping just that condition would silently widen the result.
  r.Filter.push_back(filter("col_0", "LIKE", nullptr));
  EXPECT_FALSE(holder.MapperBuild(Statement(Dialect::mysql()), {r}).has_value()) << "a pattern without value";
}
