/*
 * Compares the SQL text and bound arguments that the PostgreSQL builder makes from the shared
 * dashboard rules with stored expectations, without a database. The first test goes through the
 * table of goldens, where each rule set appears twice, once as the data query and once as its
 * count. The second test calls the holder directly and shows that its two entry points differ:
 * MapperBuild renders MEDIAN, while Build refuses it. Text is compared exactly, so a changed space
 * or bracket in the builder's output fails a test even when the SQL means the same.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_postgres;

// In the count form the built query becomes a subselect named ss, and its ORDER BY, LIMIT and
// OFFSET are gone, because they would change or not affect the number of rows. For "outer select"
// the outer projection is dropped too, and the inner grouped query is counted.
TEST(PostgresBuilder, DashboardGoldens) {
  // Each entry holds the rule set's name, whether the count is built, the SQL and the arguments in
  // placeholder order. In "filters" $1 to $12 match twelve arguments: $4 and $5 are the IN list 1
  // and 2.5, $6 is the 7 of NOT IN. The apostrophe in a'b needs no escaping in the SQL, since the
  // value travels as an argument. An empty last field means that the query binds nothing.
  const std::vector<Golden> goldens{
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
       "(MAX(\"collection_1\".\"col_2\")) AS \"hi\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\") ss",
       {}},
      {"median",
       false,
       "SELECT \"collection_1\".\"col_1\", (PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY \"collection_1\".\"col_2\")) AS "
       "\"m\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\" ORDER BY \"collection_1\".\"col_1\" ASC",
       {}},
      {"median",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "
       "\"collection_1\".\"col_2\")) AS \"m\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\") ss",
       {}},
      {"filters",
       false,
       "SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" WHERE "
       "(\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\" LIKE $1 OR \"collection_1\".\"col_3\" "
       "NOT ILIKE $2 AND \"collection_1\".\"col_3\" LIKE $3) AND (\"collection_1\".\"col_2\" IN ($4,$5) or "
       "\"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" NOT IN ($6) OR \"collection_1\".\"col_2\" "
       "IS NULL) AND \"collection_1\".\"col_2\" > $7 AND \"collection_1\".\"col_2\" <= $8 AND "
       "(CAST(\"collection_1\".\"col_4\" AS DATE) >= $9 AND CAST(\"collection_1\".\"col_4\" AS DATE) <= $10) AND "
       "\"collection_1\".\"col_5\" = $11 AND \"collection_1\".\"col_3\" ILIKE $12) ORDER BY \"collection_1\".\"col_2\" "
       "ASC",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" "
       "WHERE (\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\" LIKE $1 OR "
       "\"collection_1\".\"col_3\" NOT ILIKE $2 AND \"collection_1\".\"col_3\" LIKE $3) AND "
       "(\"collection_1\".\"col_2\" IN ($4,$5) or \"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" "
       "NOT IN ($6) OR \"collection_1\".\"col_2\" IS NULL) AND \"collection_1\".\"col_2\" > $7 AND "
       "\"collection_1\".\"col_2\" <= $8 AND (CAST(\"collection_1\".\"col_4\" AS DATE) >= $9 AND "
       "CAST(\"collection_1\".\"col_4\" AS DATE) <= $10) AND \"collection_1\".\"col_5\" = $11 AND "
       "\"collection_1\".\"col_3\" ILIKE $12)) ss",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"join",
       false,
       "SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS \"total\", "
       "(MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= $1) AND "
       "(\"collection_2\".\"col_9\" < $2) GROUP BY \"collection_1\".\"col_1\" ORDER BY \"extra\" DESC LIMIT 20",
       {"1", "50"}},
      {"join",
       true,
       "SELECT count(*) FROM (SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS "
       "\"total\", (MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= $1) AND "
       "(\"collection_2\".\"col_9\" < $2) GROUP BY \"collection_1\".\"col_1\") ss",
       {"1", "50"}},
      {"outer select",
       false,
       "SELECT \"s\" FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") t ORDER BY \"s\" DESC LIMIT 3",
       {}},
      {"outer select",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") ss",
       {}},
  };
  // Every difference is reported as its own failure, so one run shows all the goldens that a
  // builder change touches.
  for (const auto& d : golden_diffs(PostgresSqlBuilderHolder{}, Dialect::postgres(), goldens)) ADD_FAILURE() << d;
}

// Guards the split between the entry points: a change that taught Build the median, or took it
// from MapperBuild, would fail here.
TEST(PostgresBuilder, OnlyTheLiveFrontDoorsKnowTheMedian) {
  Rule r = table("collection_1");
  // The first column has no alias, so its expression stands bare in the expected SQL; the other
  // two have one and get brackets and AS.
  r.Column = {{"col_2", "", "MEDIAN"}, {"col_2", "f", "FIRST"}, {"col_2", "l", "LAST"}};
  const PostgresSqlBuilderHolder holder;
  // Only MEDIAN is rewritten by PostgresSqlBuilder. FIRST and LAST pass to the base builder and
  // come out as plain function calls.
  EXPECT_EQ(show(holder.MapperBuild(Statement(Dialect::postgres()), {r})).sql,
            "SELECT PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY \"collection_1\".\"col_2\"), "
            "(FIRST(\"collection_1\".\"col_2\")) AS \"f\", (LAST(\"collection_1\".\"col_2\")) AS \"l\" FROM "
            "\"collection_1\"");
  // The same rule fails as a whole here: the error names the median and no partial SQL is
  // returned.
  EXPECT_EQ(holder.Build("postgres", {r}).error().what(), "makeQuery ToSQL failed: func median not implemented");
}
