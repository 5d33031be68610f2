/*
 * Compares the SQL text that VerticaSqlBuilderHolder produces with fixed strings, so no server is
 * needed. One test runs the shared dashboard rules through Build and BuildCount, which write
 * values into the text; the other covers the median error and the MapperBuild route, which keeps
 * values apart as arguments. The comparison is exact down to the tabs and newlines of
 * kMedianJoinFormat, so a change to that layout or to the shared builder's spacing has to be
 * matched here.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_vertica;

// Vertica's rule queries are text built for the "postgres" dialect, values written as literals.
TEST(VerticaBuilder, DashboardGoldens) {
  // One expected text: name picks the rule set out of dashboard_rules, and count chooses
  // BuildCount over Build.
  struct Text {
    std::string name;
    bool count;
    std::string sql;
    std::vector<std::string> unused;
  };
  // Each rule set appears twice, as the page query and as its count. The count wraps the query as
  // a derived table and leaves out ORDER BY, LIMIT and OFFSET, so "aggregates" loses "LIMIT 10
  // OFFSET 1" and counts all groups, not one page. In "outer select" the count wraps the inner
  // grouped query directly. In "median" the joined value is a plain column, not an aggregate, so
  // it has to stand in GROUP BY beside col_1. In "filters" the quote inside a literal is doubled,
  // as in '%a''b%'.
  const std::vector<Text> goldens{
      {"aggregates",
       false,
       "SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\", "
       "(AVG(\"collection_1\".\"col_2\")) AS \"a\", (COUNT(\"collection_1\".\"col_3\")) AS \"n\", (COUNT(DISTINCT "
       "\"collection_1\".\"col_3\")) AS \"d\", (MIN(\"collection_1\".\"col_2\")) AS \"lo\", "
       "(MAX(\"collection_1\".\"col_2\")) AS \"hi\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\" ORDER BY "
       "\"hi\" DESC,\"collection_1\".\"col_1\" ASC LIMIT 10 OFFSET 1",
       {}},
      {"aggregates",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\", "
       "(AVG(\"collection_1\".\"col_2\")) AS \"a\", (COUNT(\"collection_1\".\"col_3\")) AS \"n\", (COUNT(DISTINCT "
       "\"collection_1\".\"col_3\")) AS \"d\", (MIN(\"collection_1\".\"col_2\")) AS \"lo\", "
       "(MAX(\"collection_1\".\"col_2\")) AS \"hi\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\") as s",
       {}},
      {"median",
       false,
       "SELECT \"collection_1\".\"col_1\", (\"median_col_2\".median) AS \"m\" FROM \"collection_1\" inner "
       "join\n\t\t\t\t\t(SELECT DISTINCT \"col_1\" as \"median_col_1\",\n\t\t\t\t\tPERCENTILE_CONT(0.5) WITHIN GROUP "
       "(ORDER BY \"col_2\") OVER (PARTITION BY \"col_1\") as median \n\t\t\t\t\tfrom \"collection_1\") "
       "\"median_col_2\" \n\t\t\t\t\ton \"col_1\" = \"median_col_2\".\"median_col_1\" GROUP BY "
       "\"median_col_2\".median,\"collection_1\".\"col_1\" ORDER BY \"collection_1\".\"col_1\" ASC",
       {}},
      {"median",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (\"median_col_2\".median) AS \"m\" FROM "
       "\"collection_1\" inner join\n\t\t\t\t\t(SELECT DISTINCT \"col_1\" as "
       "\"median_col_1\",\n\t\t\t\t\tPERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"col_2\") OVER (PARTITION BY "
       "\"col_1\") as median \n\t\t\t\t\tfrom \"collection_1\") \"median_col_2\" \n\t\t\t\t\ton \"col_1\" = "
       "\"median_col_2\".\"median_col_1\" GROUP BY \"median_col_2\".median,\"collection_1\".\"col_1\") as s",
       {}},
      {"filters",
       false,
       "SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" WHERE "
       "(\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\" LIKE '%a''b%' OR "
       "\"collection_1\".\"col_3\" NOT ILIKE '%X%' AND \"collection_1\".\"col_3\" LIKE 'c%') AND "
       "(\"collection_1\".\"col_2\" IN (1,2.5) or \"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" "
       "NOT IN (7) OR \"collection_1\".\"col_2\" IS NULL) AND \"collection_1\".\"col_2\" > 0 AND "
       "\"collection_1\".\"col_2\" <= 100 AND (CAST(\"collection_1\".\"col_4\" AS DATE) >= '2024-01-01' AND "
       "CAST(\"collection_1\".\"col_4\" AS DATE) <= '2024-12-31') AND \"collection_1\".\"col_5\" = true AND "
       "\"collection_1\".\"col_3\" ILIKE '%Z') ORDER BY \"collection_1\".\"col_2\" ASC",
       {}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" "
       "WHERE (\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\" LIKE '%a''b%' OR "
       "\"collection_1\".\"col_3\" NOT ILIKE '%X%' AND \"collection_1\".\"col_3\" LIKE 'c%') AND "
       "(\"collection_1\".\"col_2\" IN (1,2.5) or \"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" "
       "NOT IN (7) OR \"collection_1\".\"col_2\" IS NULL) AND \"collection_1\".\"col_2\" > 0 AND "
       "\"collection_1\".\"col_2\" <= 100 AND (CAST(\"collection_1\".\"col_4\" AS DATE) >= '2024-01-01' AND "
       "CAST(\"collection_1\".\"col_4\" AS DATE) <= '2024-12-31') AND \"collection_1\".\"col_5\" = true AND "
       "\"collection_1\".\"col_3\" ILIKE '%Z')) as s",
       {}},
      {"join",
       false,
       "SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS \"total\", "
       "(MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= 1) AND "
       "(\"collection_2\".\"col_9\" < 50) GROUP BY \"collection_1\".\"col_1\" ORDER BY \"extra\" DESC LIMIT 20",
       {}},
      {"join",
       true,
       "SELECT count(*) FROM (SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS "
       "\"total\", (MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= 1) AND "
       "(\"collection_2\".\"col_9\" < 50) GROUP BY \"collection_1\".\"col_1\") as s",
       {}},
      {"outer select",
       false,
       "SELECT \"s\" FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") t ORDER BY \"s\" DESC LIMIT 3",
       {}},
      {"outer select",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") as s",
       {}},
  };
  const VerticaSqlBuilderHolder holder;
  const auto all = dashboard_rules();
  // Goldens and rule sets are paired by name rather than by position, so the order of
  // dashboard_rules does not matter and both texts of a name are built from the same rules.
  for (const auto& g : goldens) {
    for (const auto& r : all) {
      if (r.name != g.name) continue;
      auto text = g.count ? holder.BuildCount("postgres", r.rules) : holder.Build("postgres", r.rules);
      // A failed build puts its error message in place of the SQL, so the mismatch prints the
      // reason instead of dereferencing an empty result.
      EXPECT_EQ(text ? *text : text.error().what(), g.sql) << g.name << (g.count ? " (count)" : "");
    }
  }
}

// The same rule is used twice: first without a group, where a median has nothing to partition by,
// then with one, where it builds and its filter value has to come out as an argument.
TEST(VerticaBuilder, MedianNeedsAGroupAndValuesCanBeBound) {
  const VerticaSqlBuilderHolder holder;
  Rule r = table("t");
  r.Column = {{"col_2", "m", "MEDIAN"}};
  // Build reports the cause behind a "makeQuery ToSQL failed: " prefix, while BuildCount passes it
  // on bare. Both strings are compared whole, so moving the prefix breaks one of the two checks.
  EXPECT_EQ(holder.Build("postgres", {r}).error().what(), "makeQuery ToSQL failed: median function requires group");
  EXPECT_EQ(holder.BuildCount("postgres", {r}).error().what(), "median function requires group");

  // The live front door keeps values as "?" parameters for the ODBC connection.
  r.Group = {"col_1"};
  // The apostrophe tells the two routes apart: written as a literal it would be doubled to
  // 'it''s', while as a bound argument it has to stay "it's".
  r.Filter = {filter("col_1", "EQ", "it's")};
  // The filter ends up in the outer WHERE as "= ?", and the derived table that computes the median
  // carries no condition of its own. Column and table names are still quoted into the text; only
  // the value leaves it. Placeholder::Question decides the mark at render time, so the statement
  // itself is not tied to one parameter style.
  auto q = holder.MapperBuild(Statement(Dialect::postgres()), {r})->render(Placeholder::Question);
  EXPECT_EQ(
      q->sql,
      "SELECT (\"median_col_2\".median) AS \"m\" FROM \"t\" inner join\n\t\t\t\t\t(SELECT DISTINCT \"col_1\" as "
      "\"median_col_1\",\n\t\t\t\t\tPERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"col_2\") OVER (PARTITION BY "
      "\"col_1\") as median \n\t\t\t\t\tfrom \"t\") \"median_col_2\" \n\t\t\t\t\ton \"col_1\" = "
      "\"median_col_2\".\"median_col_1\" WHERE (\"t\".\"col_1\" = ?) GROUP BY \"median_col_2\".median,\"t\".\"col_1\"");
  // There is one "?" in the text and so one argument. The size is asserted fatally because the
  // next line indexes the vector.
  ASSERT_EQ(q->args.size(), 1u);
  EXPECT_EQ(q->args[0], Value{"it's"});
}
