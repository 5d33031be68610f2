/*
 * Compares the SQL that the builder gives with expected statements, character for character, along
 * with the bound arguments and error texts. Rules are put together with the fixtures table,
 * joined, filter and group. They then go either through live and live_count, which build from a
 * Statement and yield placeholders plus arguments, or straight into Build, BuildCount and
 * BuildInsert, which yield text with literal values. The tests share one const builder and each
 * makes its own rules, so they can run in any order. The last test leaves the builder aside and
 * checks the placeholder and name-quoting helpers on their own.
 */
#include <gtest/gtest.h>

#include <string_view>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"
#include "common/backend/cache-connector/common/errors.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using cache_connector::common::Date;
using cache_connector::common::Datetime;
using cache_connector::common::TextList;
using cache_connector::common::TimeValue;
using cache_connector::common::ValueList;

namespace {

// One instance serves all tests: the builder has no data members and its steps are const, so a
// build leaves nothing behind for the next one.
const AbstractSqlBuilder kBuilder;

// Puts both outcomes of a build into one Built: error is "" on success, so a test can compare the
// SQL or the error text without unpacking a Result. The default dialect explains the $1
// placeholders and double-quoted names in most expectations.
Built live(const RuleGroup& rules, Dialect d = Dialect::postgres()) {
  return show(kBuilder.MapperBuild(Statement(d), rules));
}
// Same as live for the count, so a test can feed one rule set to both and compare what the count
// leaves out.
Built live_count(const RuleGroup& rules, Dialect d = Dialect::postgres()) {
  return show(kBuilder.MapperBuildCount(Statement(d), rules));
}

// One filter on collection_1: the WHERE condition and its arguments.
struct FilterCase {
  // Printed when an expectation fails; it is what tells the table rows apart in the test output.
  const char* what;
  // The Logical of an item joins it to the item after it, not to the one before: GT, LTE with
  // "or", GTE gives "> $1 AND <= $2 OR >= $3".
  std::vector<RuleFilter> filters;
  std::string where;  // "" means no WHERE
  // Arguments in display form, in placeholder order. The form also shows the type: 5 is a number,
  // "abc" inside quotes is text, Date(...) and Datetime(...) are converted range bounds.
  std::vector<std::string> args;
};

// The rule names no columns, so the statement starts with SELECT * and only the WHERE part differs
// between cases.
Rule with_filters(std::vector<RuleFilter> f) {
  Rule r = table("collection_1");
  r.Filter = std::move(f);
  return r;
}

// A macro and not a constant, because the cases rely on the compiler joining adjacent string
// literals, which works only with literal tokens.
#define C1 "\"collection_1\".\"col_1\""

}  // namespace

// Nulls take a separate path through most words. EQ null becomes "is null" and binds nothing. IN
// over 1, null, 2 binds 1 and 2 and adds "or ... is null", since SQL's IN does not match a null.
// NIN works the other way round: without a null in the list it adds "OR ... IS NULL" to keep rows
// with a null column, and with one it leaves that out. An empty IN list still binds one null, so
// the parentheses are not empty.
TEST(AbstractSqlBuilder, FilterConditionsAndArguments) {
  // Date handling depends on the text of the value. "2024-03-01" makes EQ cast the column to DATE,
  // while "abc" leaves it bare. DATE_RANGE turns its bounds into Date arguments with a cast, or
  // into Datetime arguments without one when they carry a time. A null, empty, "null" or non-text
  // bound leaves that side open, so 7, "2024-01-01", "null" keeps only ">= $1". The no-rows action
  // gives "1 = 0" and binds nothing, even if the item holds a value.
  const std::vector<FilterCase> cases{
      {"EQ null", {filter("col_1", "EQ", nullptr)}, "(" C1 " is null)", {}},
      {"EQ number", {filter("col_1", "EQ", 5.0)}, "(" C1 " = $1)", {"5"}},
      {"eq lower case", {filter("col_1", "eq", 5.0)}, "(" C1 " = $1)", {"5"}},
      {"NEQ null", {filter("col_1", "NEQ", nullptr)}, "(" C1 " is not null)", {}},
      {"EQ list binds a list", {filter("col_1", "EQ", ValueList{1.0, 2.0})}, "(" C1 " = ($1,$2))", {"1", "2"}},
      {"EQ date text casts", {filter("col_1", "EQ", "2024-03-01")}, "(CAST(" C1 " AS DATE) = $1)", {"\"2024-03-01\""}},
      {"EQ other text no cast", {filter("col_1", "EQ", "abc")}, "(" C1 " = $1)", {"\"abc\""}},
      {"EQ empty text is valid", {filter("col_1", "EQ", "")}, "(" C1 " = $1)", {"\"\""}},
      {"IN with null",
       {filter("col_1", "IN", ValueList{1.0, nullptr, 2.0})},
       "((" C1 " IN ($1,$2) or " C1 " is null))",
       {"1", "2"}},
      {"IN only null", {filter("col_1", "IN", ValueList{nullptr})}, "(" C1 " is null)", {}},
      {"IN empty list", {filter("col_1", "IN", ValueList{})}, "(" C1 " IN ($1))", {"null"}},
      {"IN null value", {filter("col_1", "IN", nullptr)}, "(" C1 " IS NULL)", {}},
      {"IN text list", {filter("col_1", "in", TextList{"a", "b"})}, "(" C1 " IN ($1,$2))", {"\"a\"", "\"b\""}},
      {"NIN plain",
       {filter("col_1", "NIN", ValueList{1.0, 2.0})},
       "((" C1 " NOT IN ($1,$2) OR " C1 " IS NULL))",
       {"1", "2"}},
      {"NIN with null", {filter("col_1", "NIN", ValueList{1.0, nullptr})}, "((" C1 " NOT IN ($1)))", {"1"}},
      {"NIN only null", {filter("col_1", "NIN", ValueList{nullptr})}, "(" C1 " is not null)", {}},
      {"NIN single", {filter("col_1", "NIN", 3.0)}, "((" C1 " NOT IN ($1) OR " C1 " IS NULL))", {"3"}},
      {"comparisons",
       {filter("col_1", "GT", 1.0), filter("col_1", "LTE", 9.0, "or"), filter("col_1", "GTE", 2.0)},
       "(" C1 " > $1 AND " C1 " <= $2 OR " C1 " >= $3)",
       {"1", "9", "2"}},
      {"LIKE", {filter("col_1", "LIKE", "ab")}, "(" C1 " LIKE $1)", {"\"%ab%\""}},
      {"START_LIKE", {filter("col_1", "START_LIKE", "ab")}, "(" C1 " LIKE $1)", {"\"ab%\""}},
      {"END_LIKE_I", {filter("col_1", "END_LIKE_I", "ab")}, "(" C1 " ILIKE $1)", {"\"%ab\""}},
      {"NSTART_LIKE_I", {filter("col_1", "NSTART_LIKE_I", "a%")}, "(" C1 " NOT ILIKE $1)", {"\"a%%\""}},
      {"NLIKE number", {filter("col_1", "NLIKE", 1.5)}, "(" C1 " NOT LIKE $1)", {"\"%1.5%\""}},
      {"boolean", {filter("col_1", "EQ", true)}, "(" C1 " = $1)", {"true"}},
      {"no row", {RuleFilter{.Action = cache_connector::common::kActionNoRows}}, "(1 = 0)", {}},
      {"no row ORed, in any case",
       {RuleFilter{.Action = "no_rows", .Value = 5.0, .Logical = "OR"}, filter("col_1", "EQ", 5.0)},
       "(1 = 0 OR " C1 " = $1)",
       {"5"}},
      {"a column of another table",
       {RuleFilter{.Name = "col_2", .Action = "EQ", .Value = 5.0, .Table = std::vector<std::string>{"s", "t"}}},
       "(\"s\".\"t\".\"col_2\" = $1)",
       {"5"}},
      {"a date range on another table",
       {RuleFilter{.Name = "col_2",
                   .Action = "DATE_RANGE",
                   .Value = ValueList{"2024-01-01", "2024-01-31"},
                   .Table = std::vector<std::string>{"t"}}},
       "((CAST(\"t\".\"col_2\" AS DATE) >= $1 AND CAST(\"t\".\"col_2\" AS DATE) <= $2))",
       {"Date(2024-01-01)", "Date(2024-01-31)"}},
      {"DATE_RANGE",
       {filter("col_1", "DATE_RANGE", ValueList{"2024-01-01", "2024-01-31"})},
       "((CAST(" C1 " AS DATE) >= $1 AND CAST(" C1 " AS DATE) <= $2))",
       {"Date(2024-01-01)", "Date(2024-01-31)"}},
      {"NDATE_RANGE",
       {filter("col_1", "ndate_range", ValueList{"2024-01-01", "2024-01-31"})},
       "((CAST(" C1 " AS DATE) < $1 OR CAST(" C1 " AS DATE) > $2))",
       {"Date(2024-01-01)", "Date(2024-01-31)"}},
      {"DATE_RANGE open start",
       {filter("col_1", "DATE_RANGE", ValueList{nullptr, "2024-01-31"})},
       "((CAST(" C1 " AS DATE) <= $1))",
       {"Date(2024-01-31)"}},
      {"DATE_RANGE null text and single",
       {filter("col_1", "DATE_RANGE", TextList{"2024-01-01"})},
       "((CAST(" C1 " AS DATE) >= $1))",
       {"Date(2024-01-01)"}},
      {"DATE_RANGE empty bounds", {filter("col_1", "DATE_RANGE", ValueList{"", ""})}, "", {}},
      {"DATE_RANGE datetimes, no cast",
       {filter("col_1", "DATE_RANGE", ValueList{"2024-01-01T00:00:00.000Z", "2024-01-31T23:59:59.999Z"})},
       "((" C1 " >= $1 AND " C1 " <= $2))",
       {"Datetime(2024-01-01T00:00:00.000Z)", "Datetime(2024-01-31T23:59:59.999Z)"}},
      {"DATE_RANGE skips non-text bounds",
       {filter("col_1", "DATE_RANGE", ValueList{7.0, "2024-01-01", "null"})},
       "((CAST(" C1 " AS DATE) >= $1))",
       {"Date(2024-01-01)"}},
      {"dropped middle item keeps connector of the first",
       {filter("col_1", "EQ", 1.0, "OR"), group({}), filter("col_1", "EQ", 3.0)},
       "(" C1 " = $1 OR " C1 " = $2)",
       {"1", "3"}},
      {"nested group",
       {filter("col_1", "EQ", 1.0), group({filter("col_1", "EQ", 2.0, "Or"), filter("col_1", "EQ", 3.0)}),
        filter("col_1", "EQ", 4.0)},
       "(" C1 " = $1 AND (" C1 " = $2 OR " C1 " = $3) AND " C1 " = $4)",
       {"1", "2", "3", "4"}},
      {"first and last drop", {group({}, "OR"), filter("col_1", "EQ", 2.0, "OR"), group({})}, "(" C1 " = $1)", {"2"}},
      {"empty group disappears with its connector",
       {group({group({})}, "OR"), filter("col_1", "EQ", 2.0)},
       "(" C1 " = $1)",
       {"2"}},
      {"a range without bounds drops",
       {filter("col_1", "DATE_RANGE", nullptr), filter("col_1", "EQ", 2.0)},
       "(" C1 " = $1)",
       {"2"}},
      {"item without name or action", {filter("", "", 2.0)}, "", {}},
      {"no filters", {}, "", {}},
  };
  // Empty groups and ranges without bounds vanish before connectors are written. For items 1 with
  // OR, an empty group, and 3, the OR of the first item joins the two survivors: "= $1 OR = $2".
  // The connector of the last survivor is not written, and placeholders are numbered without gaps.
  for (const auto& c : cases) {
    const auto b = live({with_filters(c.filters)});
    // A fatal assertion: the first case that fails to build ends the test, as its SQL and
    // arguments would mean nothing.
    ASSERT_EQ(b.error, "") << c.what;
    // With no condition left, the whole WHERE keyword has to go, not just its content.
    const std::string want =
        c.where.empty() ? "SELECT * FROM \"collection_1\"" : "SELECT * FROM \"collection_1\" WHERE " + c.where;
    EXPECT_EQ(b.sql, want) << c.what;
    EXPECT_EQ(b.args, c.args) << c.what;
  }
}

// A named item that cannot yield a condition refuses the whole build: leaving it out would return every
// row the filter was meant to hide.
TEST(AbstractSqlBuilder, FiltersWithoutConditionRefuseTheBuild) {
  // Each case holds at least one leaf that cannot become a condition, some of them next to valid
  // items or inside a group, to show that one such leaf is enough to refuse everything. The label
  // is more than a description: labels starting with "no column" select a different expected
  // message below.
  const std::vector<std::pair<const char*, std::vector<RuleFilter>>> cases{
      {"unknown action", {filter("col_1", "XOR", 1.0)}},
      {"empty action", {filter("col_1", "", 1.0)}},
      {"EQ empty list", {filter("col_1", "EQ", ValueList{})}},
      {"NEQ list holding null", {filter("col_1", "NEQ", ValueList{1.0, nullptr})}},
      {"EQ empty date", {filter("col_1", "EQ", Date{""})}},
      {"GT null", {filter("col_1", "GT", nullptr)}},
      {"LIKE null", {filter("col_1", "LIKE", nullptr)}},
      {"IN nested empty list", {filter("col_1", "IN", ValueList{ValueList{}})}},
      {"NIN nested empty list", {filter("col_1", "NIN", ValueList{ValueList{}})}},
      {"DATE_RANGE bound that is no date", {filter("col_1", "DATE_RANGE", ValueList{"abc", "2024-01-31"})}},
      {"inside a group", {filter("col_1", "EQ", 1.0), group({filter("col_1", "LT", nullptr)}, "OR")}},
      {"after an OR", {filter("col_1", "EQ", 1.0, "OR"), filter("col_1", "GTE", nullptr)}},
      // Left out, a condition on no column would widen its group: "a OR <nothing>" reads as "a".
      {"no column, after an OR", {filter("col_1", "EQ", 1.0, "OR"), filter("", "EQ", 2.0)}},
      {"no column, inside a group", {group({filter("", "GT", 1.0)}, "OR"), filter("col_1", "EQ", 2.0)}},
  };
  for (const auto& [what, filters] : cases) {
    const RuleGroup rules{with_filters(filters)};
    // The refusal must not depend on quoting or placeholder style, so it is checked in three
    // dialects, and for rows and count alike.
    for (const auto& d : {Dialect::postgres(), Dialect::mysql(), Dialect::sqlite()}) {
      auto rows = kBuilder.MapperBuild(Statement(d), rules);
      auto count = kBuilder.MapperBuildCount(Statement(d), rules);
      // The streamed text is evaluated only when the assertion fails, that is when rows does hold
      // a statement; this is why it may be dereferenced here.
      ASSERT_FALSE(rows.has_value()) << what << " " << rows->render()->sql;
      ASSERT_FALSE(count.has_value()) << what;
      // The validation error arrives wrapped in context, so it is matched by identity and not by
      // its full text.
      EXPECT_TRUE(cache_connector::common::is_error(rows.error(), errRuleValidation())) << rows.error().what();
      // Normally the message must name the column at fault. A leaf without a name has none to
      // report, so its message must say that instead. Renaming a case to or from the "no column"
      // prefix changes what is expected of it.
      const bool nameless = std::string_view(what).starts_with("no column");
      EXPECT_NE(rows.error().what().find(nameless ? "names no column" : "col_1"), std::string::npos)
          << rows.error().what();
    }
    // The text functions must refuse the same rules, not return SQL without the filter.
    EXPECT_FALSE(kBuilder.Build("postgres", rules).has_value()) << what;
    EXPECT_FALSE(kBuilder.BuildCount("sqlite", rules).has_value()) << what;
  }
}

TEST(AbstractSqlBuilder, StatementShapes) {
  Rule cols = table("collection_1");
  // Entries are name, alias, function word. The aggregate of col_2 is written because it has an
  // alias to go under; col_3 asks for a sum without an alias and comes out as the plain column.
  cols.Column = {{"col_1", "", ""}, {"col_2", "s", "SUM"}, {"col_3", "", "sum"}};
  EXPECT_EQ(live({cols}).sql,
            "SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\", \"collection_1\".\"col_3\" "
            "FROM \"collection_1\"");

  Rule distinct = table("collection_1");
  // DISTINCT on a column is expressed by grouping: col_1 is selected plainly and added to GROUP
  // BY. COUNT_DISTINCT stays inside the aggregate, as COUNT(DISTINCT ...).
  distinct.Column = {{"col_1", "", "DISTINCT"}, {"col_2", "n", "COUNT_DISTINCT"}};
  // Kept in a variable so that its Group can be inspected after the build, as selecting columns
  // may grow the group of the rule it works on.
  const RuleGroup distinct_rules{distinct};
  EXPECT_EQ(live(distinct_rules).sql,
            "SELECT \"collection_1\".\"col_1\", (COUNT(DISTINCT \"collection_1\".\"col_2\")) AS \"n\" FROM "
            "\"collection_1\" GROUP BY \"collection_1\".\"col_1\"");
  EXPECT_TRUE(distinct_rules[0].Group.empty());  // the caller's rules are not changed
  // The column is now grouped explicitly as well; it must still appear once in GROUP BY.
  distinct.Group = {"col_1"};
  EXPECT_EQ(live({distinct}).sql,
            "SELECT \"collection_1\".\"col_1\", (COUNT(DISTINCT \"collection_1\".\"col_2\")) AS \"n\" FROM "
            "\"collection_1\" GROUP BY \"collection_1\".\"col_1\"");

  struct Join {
    const char* type;
    const char* keyword;
  };
  // Letter case does not matter, but the wording does: "right" and "full" alone fall back to LEFT
  // JOIN, as does an empty type, while "Right Outer" and "full outer" give their own joins.
  for (auto [type, keyword] : std::vector<Join>{{"inner", "INNER JOIN"},
                                                {"right", "LEFT JOIN"},
                                                {"full", "LEFT JOIN"},
                                                {"Right Outer", "RIGHT OUTER JOIN"},
                                                {"full outer", "FULL OUTER JOIN"},
                                                {"", "LEFT JOIN"}}) {
    EXPECT_EQ(live({table("collection_1"), joined("collection_2", type, "ref", "collection_1", "id")}).sql,
              fmt::format("SELECT * FROM \"collection_1\" {} \"collection_2\" on \"collection_2\".\"ref\" = "
                          "\"collection_1\".\"id\"",
                          keyword));
  }

  // sorts, paging: unknown sort names are ignored, aliases order by the alias, the last limit wins.
  Rule sorted = table("collection_1");
  sorted.Column = {{"col_1", "", ""}, {"col_2", "s", "SUM"}};
  sorted.Group = {"col_1"};
  // "nope" matches no column and drops out. col_2 is ordered by its alias "s", and -1 means DESC.
  // The direction 0 of col_1 counts as ascending.
  sorted.Sort = {{"nope", 1}, {"col_2", -1}, {"col_1", 0}};
  sorted.Limit = 10;
  // An offset of 0 writes no OFFSET clause, which is why the expected text ends at the limit.
  sorted.Offset = 0;
  Rule second = joined("collection_2", "inner", "ref", "collection_1", "id");
  // Paging belongs to the whole statement, not to one table, so this 5 replaces the 10 of the
  // first rule.
  second.Limit = 5;
  EXPECT_EQ(live({sorted, second}).sql,
            "SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM \"collection_1\" "
            "INNER JOIN \"collection_2\" on \"collection_2\".\"ref\" = \"collection_1\".\"id\" GROUP BY "
            "\"collection_1\".\"col_1\" ORDER BY \"s\" DESC,\"collection_1\".\"col_1\" ASC LIMIT 5");

  // An outer select wraps the statement; sorting and paging go outside; arguments keep their order.
  Rule outer = table("collection_1");
  outer.Column = {{"col_1", "a", ""}, {"col_2", "s", "SUM"}};
  outer.Group = {"col_1"};
  // Naming outer columns is what triggers the wrapping. It must use the alias "s", because only
  // the names given by the inner select are visible outside it.
  outer.Select = {"s"};
  // The sort still names the source column; the builder turns it into the alias, without which the
  // outer ORDER BY could not refer to it.
  outer.Sort = {{"col_2", -1}};
  outer.Filter = {filter("col_1", "EQ", "x")};
  outer.Limit = 3;
  outer.Offset = 6;
  auto b = live({outer});
  EXPECT_EQ(
      b.sql,
      "SELECT \"s\" FROM (SELECT (\"collection_1\".\"col_1\") AS \"a\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" "
      "FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = $1) GROUP BY \"collection_1\".\"col_1\") t "
      "ORDER BY \"s\" DESC LIMIT 3 OFFSET 6");
  // The filter stays in the inner statement, and wrapping neither loses nor repeats its argument.
  EXPECT_EQ(b.args, std::vector<std::string>{"\"x\""});
  // The count never sorts, pages or selects outside.
  auto c = live_count({outer});
  // The grouped select has to stay as a subquery: counting directly beside GROUP BY would give one
  // count per group, not the number of groups.
  EXPECT_EQ(
      c.sql,
      "SELECT count(*) FROM (SELECT (\"collection_1\".\"col_1\") AS \"a\", (SUM(\"collection_1\".\"col_2\")) AS "
      "\"s\" FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = $1) GROUP BY \"collection_1\".\"col_1\") ss");
  EXPECT_EQ(c.args, std::vector<std::string>{"\"x\""});

  // Two-part table paths and names that hold the quote character.
  Rule schema;
  // Each path part is quoted separately and a double quote inside a name is doubled, so we"ird
  // becomes "we""ird" and remains one name.
  schema.TableName = {"public", "we\"ird"};
  schema.Column = {{"a\"b", "", ""}};
  EXPECT_EQ(live({schema}).sql, "SELECT \"public\".\"we\"\"ird\".\"a\"\"b\" FROM \"public\".\"we\"\"ird\"");
}

TEST(AbstractSqlBuilder, PagingPerDialect) {
  Rule r = table("collection_1");
  r.Limit = 10;
  // SQL Server accepts OFFSET and FETCH only after an ORDER BY. With no sort given, ORDER BY
  // (SELECT NULL) fills the place without imposing an order, and a missing offset is written as 0.
  EXPECT_EQ(live({r}, Dialect::sqlserver()).sql,
            "SELECT * FROM \"collection_1\" ORDER BY (SELECT NULL) OFFSET 0 ROW FETCH NEXT 10 ROWS ONLY");
  r.Offset = 20;
  EXPECT_EQ(live({r}, Dialect::sqlserver()).sql,
            "SELECT * FROM \"collection_1\" ORDER BY (SELECT NULL) OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY");
  // Without a limit the FETCH part disappears, while the offset and the filler ORDER BY it needs
  // remain.
  r.Limit.reset();
  EXPECT_EQ(live({r}, Dialect::sqlserver()).sql,
            "SELECT * FROM \"collection_1\" ORDER BY (SELECT NULL) OFFSET 20 ROWS");
  // SQLite takes OFFSET only behind a LIMIT; -1 there means no limit.
  EXPECT_EQ(live({r}, Dialect::sqlite()).sql, "SELECT * FROM `collection_1` LIMIT -1 OFFSET 20");
  EXPECT_EQ(live({r}, Dialect::mysql()).sql, "SELECT * FROM `collection_1` OFFSET 20");
  // A limit of 0 is a set value, unlike the reset one above, and must be written: dropping it
  // would return every row. The zero offset is left out here.
  r.Limit = 0;
  r.Offset = 0;
  EXPECT_EQ(live({r}, Dialect::sqlite()).sql, "SELECT * FROM `collection_1` LIMIT 0");
  // A real sort replaces the (SELECT NULL) filler, so there is only one ORDER BY.
  r.Sort = {{"col_1", 1}};
  r.Column = {{"col_1", "", ""}};
  r.Filter = {filter("col_1", "EQ", 1.0), filter("col_1", "IN", ValueList{2.0, 3.0})};
  auto b = live({r}, Dialect::sqlserver());
  EXPECT_EQ(b.sql,
            "SELECT \"collection_1\".\"col_1\" FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = @p1 AND "
            "\"collection_1\".\"col_1\" IN (@p2,@p3)) ORDER BY \"collection_1\".\"col_1\" ASC OFFSET 0 ROW FETCH "
            "NEXT 0 ROWS ONLY");
  // One argument from EQ and two from the expanded IN list. The paging numbers are part of the SQL
  // text and are not bound.
  EXPECT_EQ(b.args.size(), 3u);
  // The placeholder style is chosen at render time, so the same rules can serve a driver that
  // expects question marks in place of @p1.
  auto odbc = kBuilder.MapperBuild(Statement(Dialect::sqlserver()), {r})->render(Placeholder::Question);
  EXPECT_NE(odbc->sql.find("= ? AND \"collection_1\".\"col_1\" IN (?,?)"), std::string::npos) << odbc->sql;
}

TEST(AbstractSqlBuilder, Failures) {
  // Starts from a complete join and removes fields, so that the missing ones are the only reason
  // for the failure.
  Rule no_column = joined("collection_2", "inner", "ref", "collection_1", "id");
  no_column.JoinColumn.reset();
  Rule no_type = joined("collection_2", "inner", "ref", "collection_1", "id");
  no_type.JoinType.reset();
  // The foreign key is missing too, yet the error expected below is about JoinType: the type is
  // checked first.
  no_type.ForeignKey.reset();
  const RuleGroup a{table("collection_1"), no_column}, b{table("collection_1"), no_type};
  EXPECT_EQ(live(a).error, "AbstractSqlBuilder MapperBuild makeQueryCommon failed: JoinColumn is nil");
  EXPECT_EQ(live(b).error, "AbstractSqlBuilder MapperBuild makeQueryCommon failed: JoinType is nil");
  EXPECT_EQ(live_count(b).error, "AbstractSqlBuilder MapperBuildCount makeQueryCommon failed: JoinType is nil");
  // The text functions add other prefixes than the live ones: Build puts "makeQuery ToSQL failed"
  // in front, BuildCount passes the message on as it is.
  EXPECT_EQ(kBuilder.Build("postgres", a).error().what(), "makeQuery ToSQL failed: JoinColumn is nil");
  EXPECT_EQ(kBuilder.BuildCount("postgres", a).error().what(), "JoinColumn is nil");

  Rule median = table("collection_1");
  // The alias matters here, as without one a function word may be ignored, as with col_3 above.
  // The message gives the word in lower case.
  median.Column = {{"col_1", "m", "MEDIAN"}};
  EXPECT_EQ(live({median}).error, "AbstractSqlBuilder MapperBuild makeQueryCommon failed: func median not implemented");

  auto oracle = kBuilder.Build("oracle", {table("t")});
  EXPECT_TRUE(cache_connector::common::is_error(oracle.error(), errDialectNotSupport()));
  EXPECT_EQ(oracle.error().what(), "SQL Dialect not support");
  // The row is empty as well, but the dialect error is the one reported.
  EXPECT_EQ(kBuilder.BuildInsert("oracle", "t", {}).error().what(), "SQL Dialect not support");
  // An empty rule group has no table to select from, so all four query functions must return the
  // validation error and not a statement.
  for (auto r : {kBuilder.Build("postgres", {}), kBuilder.BuildCount("sqlite", {})})
    EXPECT_TRUE(cache_connector::common::is_error(r.error(), errRuleValidation()));
  EXPECT_TRUE(cache_connector::common::is_error(kBuilder.MapperBuild(Statement(Dialect::mysql()), {}).error(),
                                                errRuleValidation()));
  EXPECT_TRUE(cache_connector::common::is_error(kBuilder.MapperBuildCount(Statement(Dialect::mysql()), {}).error(),
                                                errRuleValidation()));
}

TEST(AbstractSqlBuilder, TextPathLiterals) {
  Rule r = table("collection_1");
  // One value of each literal kind: text with a quote, whole and fractional numbers, a boolean,
  // and an empty list. The empty list is written as IN (NULL), which is valid SQL and matches no
  // row.
  r.Filter = {filter("col_1", "EQ", "it's"), filter("col_2", "IN", ValueList{1.0, 2.5}), filter("col_3", "EQ", true),
              filter("col_4", "IN", ValueList{})};
  r.Limit = 2;
  EXPECT_EQ(*kBuilder.Build("postgres", {r}),
            "SELECT * FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = 'it''s' AND \"collection_1\".\"col_2\" "
            "IN (1,2.5) AND \"collection_1\".\"col_3\" = true AND \"collection_1\".\"col_4\" IN (NULL)) LIMIT 2");
  // The limit of 2 is left out, otherwise the count could not exceed it. The subquery is named s
  // here and ss in the live count.
  EXPECT_EQ(
      *kBuilder.BuildCount("postgres", {r}),
      "SELECT count(*) FROM (SELECT * FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = 'it''s' AND "
      "\"collection_1\".\"col_2\" IN (1,2.5) AND \"collection_1\".\"col_3\" = true AND \"collection_1\".\"col_4\" "
      "IN (NULL))) as s");

  // Backslash-honouring dialects escape by their own rules: a value cannot end the literal early.
  Rule evil = table("collection_1");
  // The value itself is a\' OR 1=1 -- , with one backslash before the quote. How that pair must be
  // written depends on whether the dialect treats a backslash as an escape.
  evil.Filter = {filter("col_1", "EQ", "a\\' OR 1=1 -- ")};
  // MySQL output is a\\'' : both characters are doubled. Doubling only the quote would give a\'' ,
  // where the backslash takes the first quote and the second one closes the literal.
  EXPECT_EQ(*kBuilder.Build("mysql", {evil}),
            "SELECT * FROM `collection_1` WHERE (`collection_1`.`col_1` = 'a\\\\'' OR 1=1 -- ')");
  // For ClickHouse the quote gets a backslash instead of a second quote, giving a\\\' .
  EXPECT_EQ(*kBuilder.Build("clickhouse", {evil}),
            "SELECT * FROM `collection_1` WHERE (`collection_1`.`col_1` = 'a\\\\\\' OR 1=1 -- ')");
  // For Postgres the backslash is an ordinary character and stays single; only the quote is
  // doubled.
  EXPECT_EQ(*kBuilder.Build("postgres", {evil}),
            "SELECT * FROM \"collection_1\" WHERE (\"collection_1\".\"col_1\" = 'a\\'' OR 1=1 -- ')");
  Rule nul = table("t");
  // The length is passed explicitly because a plain C string would end at the zero byte. Postgres
  // text cannot hold that byte, so the build fails, while MySQL has the escape \0 for it.
  nul.Filter = {filter("c", "EQ", std::string("a\0b", 3))};
  EXPECT_FALSE(kBuilder.Build("postgres", {nul}).has_value());
  EXPECT_EQ(*kBuilder.Build("mysql", {nul}), "SELECT * FROM `t` WHERE (`t`.`c` = 'a\\0b')");

  // Inserts: names ascending, values as literals, identifiers quoted by the dialect.
  TimeValue t{1704067200 + 3661, 120000000};  // 2024-01-01 01:01:01.12
  cache_connector::common::RowMap row{{"col_2", 2.0}, {"col_1", "x'y"},       {"id", nullptr},
                                      {"col_3", t},   {"col_4", TimeValue{}}, {"col_5", Date{"2024-01-02"}}};
  // Zeros at the end of the fraction are trimmed, so 120000000 nanoseconds print as .12. A default
  // TimeValue prints as the all-zero datetime, whereas a null gives NULL.
  EXPECT_EQ(*kBuilder.BuildInsert("postgres", "collection_1", row),
            "INSERT INTO \"collection_1\" (\"col_1\",\"col_2\",\"col_3\",\"col_4\",\"col_5\",\"id\") VALUES "
            "('x''y',2,'2024-01-01 01:01:01.12','0000-00-00 00:00:00','2024-01-02',NULL)");
  EXPECT_EQ(*kBuilder.BuildInsert("mysql", "c`1", {{"a", 1}}), "INSERT INTO `c``1` (`a`) VALUES (1)");
  // For SQL Server a dot in the table name separates schema and table, and each side is quoted on
  // its own.
  EXPECT_EQ(*kBuilder.BuildInsert("sqlserver", "dbo.t", {{"a", 1}}), "INSERT INTO \"dbo\".\"t\" (\"a\") VALUES (1)");
}

TEST(AbstractSqlBuilder, DottedNamesInBackQuoteDialects) {
  Rule r;
  // A single path part that contains a dot. It is one name, unlike the two parts "public" and
  // "we\"ird" in the shapes test, and must not be split.
  r.TableName = {"s.t"};
  // The second name also holds a back-quote. Inside double quotes it is an ordinary character;
  // inside MySQL's back-quotes it has to be doubled.
  r.Column = {{"a.b", "", ""}, {"q`a.b", "", ""}};
  // The value looks exactly like a quoted dotted name, which would expose a rewrite done on the
  // finished text without regard to string literals. The group adds the second pair of
  // parentheses.
  r.Filter = {group({filter("a.b", "EQ", "`a.b`")})};
  // sqlite and clickhouse read double-quoted names: dotted names go into double quotes, whole names only,
  // and values are never touched.
  EXPECT_EQ(*kBuilder.Build("sqlite", {r}),
            "SELECT \"s.t\".\"a.b\", \"s.t\".\"q`a.b\" FROM \"s.t\" WHERE ((\"s.t\".\"a.b\" = '`a.b`'))");
  // MySQL reads double quotes as a string: its names stay in back-quotes.
  EXPECT_EQ(*kBuilder.Build("mysql", {r}),
            "SELECT `s.t`.`a.b`, `s.t`.`q``a.b` FROM `s.t` WHERE ((`s.t`.`a.b` = '`a.b`'))");
}

TEST(Statement, MarksAndQuotedNames) {
  // A question mark inside a quoted name is no placeholder.
  EXPECT_EQ(count_marks("\"a?\" = ? AND `b?``?` = ? AND 'x?'"), 2u);
  // An empty list still fills its mark with one null argument, so two marks give two arguments.
  SqlPart p{"x = ? AND y IN (?)", {1, Value{ValueList{}}}};
  auto q = bind_part(p, Placeholder::Dollar);
  EXPECT_EQ(q->sql, "x = $1 AND y IN ($2)");
  EXPECT_TRUE(q->args[1].is_null());
  // One mark and no argument: binding reports an error, as the placeholders and arguments could
  // not be matched.
  SqlPart bad{"x = ?", {}};
  EXPECT_FALSE(bind_part(bad, Placeholder::Question).has_value());
  // A list expands one level into its mark; a list inside that list has no SQL form and is
  // refused.
  SqlPart nested{"x IN (?)", {Value{ValueList{Value{ValueList{1}}}}}};
  EXPECT_FALSE(bind_part(nested, Placeholder::Question).has_value());
  std::string out;
  QuoteToMsSql(out, "a.b");
  EXPECT_EQ(out, "\"a\".\"b\"");
  // Names that already are properly quoted pass through unchanged, so quoting twice does no harm.
  // The last one holds a doubled quote, which must not be doubled again.
  for (std::string same : {"\"a\".\"b\"", "\"ab\"", "\"a\"\"b\""}) {
    out.clear();
    QuoteToMsSql(out, same);
    EXPECT_EQ(out, same);
  }
  out.clear();
  // A lone quote inside an unquoted name is part of the name, so it is doubled and the whole is
  // wrapped.
  QuoteToMsSql(out, "a\"b");
  EXPECT_EQ(out, "\"a\"\"b\"");
}
