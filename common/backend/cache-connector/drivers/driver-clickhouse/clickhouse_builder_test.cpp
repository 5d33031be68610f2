/*
 * Checks the SQL text and the bound arguments that the ClickHouse builder produces, without a
 * server. The tests go from whole dashboard statements, through single filters and their WHERE
 * clauses, to the final text with the arguments written in as literals. The first two compare
 * placeholders and arguments separately, so a change in the order of either shows up; the last one
 * joins them through render_text. They use the default builder, with parseDateTime64BestEffort,
 * except for one check of the legacy parser at the end.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_clickhouse;
using cache_connector::common::Datetime;
using cache_connector::common::DatetimeList;
using cache_connector::common::TextList;
using cache_connector::common::ValueList;

// Compares complete statements for the shared dashboard rules, where a change in clause order,
// quoting or spacing counts as a difference.
TEST(ChBuilder, DashboardGoldens) {
  // Each rule set appears twice: false is the row query, true the count query. The count form
  // wraps the grouped and filtered SELECT as ss and leaves out ORDER BY, LIMIT and OFFSET, while
  // GROUP BY stays because the groups are what is counted. Arguments are the same in both forms:
  // "filters" has 13 placeholders and 13 arguments, in the order they appear in the text.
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
      {"median",
       false,
       "SELECT `collection_1`.`col_1`, (quantile(`collection_1`.`col_2`)) AS `m` FROM `collection_1` GROUP BY "
       "`collection_1`.`col_1` ORDER BY `collection_1`.`col_1` ASC",
       {}},
      {"median",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, (quantile(`collection_1`.`col_2`)) AS `m` FROM "
       "`collection_1` GROUP BY `collection_1`.`col_1`) ss",
       {}},
      {"filters",
       false,
       "SELECT `collection_1`.`col_1`, `collection_1`.`col_2` FROM `collection_1` WHERE (`collection_1`.`col_1` is not "
       "? AND (`collection_1`.`col_3` LIKE ? OR LOWER(`collection_1`.`col_3`) NOT LIKE LOWER(?) AND "
       "`collection_1`.`col_3` LIKE ?) AND (`collection_1`.`col_2` IN (?,?) or `collection_1`.`col_2` is null) AND "
       "(`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND `collection_1`.`col_2` > ? AND "
       "`collection_1`.`col_2` <= ? AND (CAST(`collection_1`.`col_4` AS Nullable(DATE)) >= ? AND "
       "CAST(`collection_1`.`col_4` AS Nullable(DATE)) <= ?) AND `collection_1`.`col_5` = ? AND "
       "LOWER(`collection_1`.`col_3`) LIKE LOWER(?)) ORDER BY `collection_1`.`col_2` ASC",
       {"null", "\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)",
        "1", "\"%Z\""}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT `collection_1`.`col_1`, `collection_1`.`col_2` FROM `collection_1` WHERE "
       "(`collection_1`.`col_1` is not ? AND (`collection_1`.`col_3` LIKE ? OR LOWER(`collection_1`.`col_3`) NOT LIKE "
       "LOWER(?) AND `collection_1`.`col_3` LIKE ?) AND (`collection_1`.`col_2` IN (?,?) or `collection_1`.`col_2` is "
       "null) AND (`collection_1`.`col_2` NOT IN (?) OR `collection_1`.`col_2` IS NULL) AND `collection_1`.`col_2` > ? "
       "AND `collection_1`.`col_2` <= ? AND (CAST(`collection_1`.`col_4` AS Nullable(DATE)) >= ? AND "
       "CAST(`collection_1`.`col_4` AS Nullable(DATE)) <= ?) AND `collection_1`.`col_5` = ? AND "
       "LOWER(`collection_1`.`col_3`) LIKE LOWER(?))) ss",
       {"null", "\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)",
        "1", "\"%Z\""}},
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
  // Every difference is reported as its own failure, so one run shows all the statements that
  // changed; an empty result passes.
  for (const auto& d : golden_diffs(ChSqlBuilderHolder{}, Dialect::clickhouse(), goldens)) ADD_FAILURE() << d;
}

// A macro and not a constant, so that the compiler joins it with the neighbouring string literals:
// "(" C " is ?)" becomes (`t`.`c` is ?).
#define C "`t`.`c`"
// One placeholder inside the parser call of the default builder; each use of it in an expected
// clause needs one entry in args.
#define P "parseDateTime64BestEffort(?)"

// Builds a rule on table t for each case and compares the WHERE clause and the arguments in
// binding order.
TEST(ChBuilder, FilterExpressionsAndBindings) {
  struct Case {
    const char* what;
    std::vector<RuleFilter> filters;
    std::string where;  // "" means no WHERE
    std::vector<std::string> args;
  };
  // Marks a case where the builder has to return an error instead of a statement.
  const std::string kRefused = "(refused)";
  // The two instants are one second apart across a month end, so they differ in date as well as in
  // time.
  const std::string dt1 = "2024-01-31T23:59:59.000Z", dt2 = "2024-02-01T00:00:00.000Z";
  // What to look for: a list made up of date-times turns into one comparison per value, joined by
  // OR for IN and by AND for NIN, since each value needs its own parser call. One ordinary text in
  // the list, as in {dt1, "x"}, brings back the plain IN (?,?). A null in a list is taken out and
  // tested separately, because IN does not match nulls: {1, null} gives IN (?) or is null, with 1
  // as the only argument. An empty Datetime list is refused.
  const std::vector<Case> cases{
      {"EQ null binds a null", {filter("c", "EQ", nullptr)}, "(" C " is ?)", {"null"}},
      {"NEQ null", {filter("c", "NEQ", nullptr)}, "(" C " is not ?)", {"null"}},
      {"EQ date-time text", {filter("c", "EQ", dt1)}, "(" C " = " P ")", {"\"" + dt1 + "\""}},
      {"GT date-time text", {filter("c", "GT", dt1)}, "(" C " > " P ")", {"\"" + dt1 + "\""}},
      {"LTE Datetime value", {filter("c", "LTE", Datetime{dt1})}, "(" C " <= " P ")", {"Datetime(" + dt1 + ")"}},
      {"IN two date-times",
       {filter("c", "IN", TextList{dt1, dt2})},
       "((" C " = " P " OR " C " = " P "))",
       {"\"" + dt1 + "\"", "\"" + dt2 + "\""}},
      {"NIN two date-times",
       {filter("c", "NIN", DatetimeList{{dt1}, {dt2}})},
       "((" C " != " P " AND " C " != " P "))",
       {"\"" + dt1 + "\"", "\"" + dt2 + "\""}},
      {"IN one date-time", {filter("c", "IN", dt1)}, "((" C " = " P "))", {"\"" + dt1 + "\""}},
      {"IN empty Datetime list is refused", {filter("c", "IN", DatetimeList{})}, kRefused, {}},
      {"EQ with a date-time list is refused", {filter("c", "EQ", TextList{dt1, dt2})}, kRefused, {}},
      {"a text list with one non-date-time is a plain IN",
       {filter("c", "IN", TextList{dt1, "x"})},
       "(" C " IN (?,?))",
       {"\"" + dt1 + "\"", "\"x\""}},
      {"EQ date text casts to Nullable(DATE)",
       {filter("c", "EQ", "2024-03-01")},
       "(CAST(" C " AS Nullable(DATE)) = ?)",
       {"\"2024-03-01\""}},
      {"IN null then EQ 5",
       {filter("c", "IN", nullptr), filter("c", "EQ", 5.0)},
       "(" C " IS NULL AND " C " = ?)",
       {"5"}},
      {"IN only nulls binds nothing", {filter("c", "IN", ValueList{nullptr})}, "(" C " is null)", {}},
      {"IN numbers with null",
       {filter("c", "IN", ValueList{1.0, nullptr})},
       "((" C " IN (?) or " C " is null))",
       {"1"}},
      {"boolean as 1", {filter("c", "EQ", true), filter("c", "NEQ", false)}, "(" C " = ? AND " C " != ?)", {"1", "0"}},
      {"LIKE_I", {filter("c", "LIKE_I", "Ab")}, "(LOWER(" C ") LIKE LOWER(?))", {"\"%Ab%\""}},
      {"NEND_LIKE", {filter("c", "NEND_LIKE", "b")}, "(" C " NOT LIKE ?)", {"\"%b\""}},
      {"nested DATE_RANGE of date-times",
       {group({filter("c", "DATE_RANGE", ValueList{dt1, dt2})}, "or"), filter("c", "EQ", 1.0)},
       "(((" C " >= " P " AND " C " <= " P ")) OR " C " = ?)",
       {"Datetime(" + dt1 + ")", "Datetime(" + dt2 + ")", "1"}},
  };
  // The default constructor leaves legacy_datetime false, which is what the parser name in P
  // relies on.
  const ChSqlBuilderHolder holder;
  for (const auto& c : cases) {
    Rule r = table("t");
    r.Filter = c.filters;
    const auto b = show(holder.MapperBuild(Statement(Dialect::clickhouse()), {r}));
    // Just the presence of an error is checked, not its wording, and there is no SQL or argument
    // list to compare after it.
    if (c.where == kRefused) {
      EXPECT_NE(b.error, "") << c.what;
      continue;
    }
    // The rule names no columns, so the statement starts with SELECT *; an expected clause that is
    // empty means that WHERE itself is absent.
    EXPECT_EQ(b.sql, c.where.empty() ? "SELECT * FROM `t`" : "SELECT * FROM `t` WHERE " + c.where) << c.what;
    EXPECT_EQ(b.args, c.args) << c.what;
  }
}

// Checks the text that is really sent, with each placeholder replaced by a literal in ClickHouse's
// escaping.
TEST(ChBuilder, TextForTheHttpInterface) {
  Rule r = table("t");
  r.Column = {{"c", "m", "MEDIAN"}};
  // The first value holds a backslash, a quote and a line break, the characters that need
  // escaping; the second goes through the date-time parser and the third is a null.
  r.Filter = {filter("c", "EQ", "x\\' OR 1=1 --\n"), filter("c", "GTE", "2024-01-31T23:59:59.000Z"),
              filter("c", "EQ", nullptr)};
  auto st = ChSqlBuilderHolder{}.MapperBuild(Statement(Dialect::clickhouse()), {r});
  // Traced through: the backslash becomes two, the quote gets a backslash before it and the line
  // break becomes a backslash and n, so the literal ends at its own closing quote. The date-time
  // stays a quoted text inside the parser call, and the null is written as a bare NULL to give "is
  // NULL".
  EXPECT_EQ(*st->render_text(),
            "SELECT (quantile(`t`.`c`)) AS `m` FROM `t` WHERE (`t`.`c` = 'x\\\\\\' OR 1=1 --\\n' AND `t`.`c` >= "
            "parseDateTime64BestEffort('2024-01-31T23:59:59.000Z') AND `t`.`c` is NULL)");
  // The same rule with the legacy flag. The search covers the one comparison whose parser name
  // depends on the flag.
  auto legacy = ChSqlBuilderHolder{true}.MapperBuild(Statement(Dialect::clickhouse()), {r});
  EXPECT_NE(legacy->render_text()->find("`t`.`c` >= parseDateTimeBestEffort('2024-01-31T23:59:59.000Z')"),
            std::string::npos);
}
