#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_builder.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_mssql;

TEST(MsSqlBuilder, DashboardGoldens) {
  const std::vector<Golden> goldens{
      {"aggregates",
       false,
       "SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\", "
       "(AVG(\"collection_1\".\"col_2\")) AS \"a\", (COUNT(\"collection_1\".\"col_3\")) AS \"n\", (COUNT(DISTINCT "
       "\"collection_1\".\"col_3\")) AS \"d\", (MIN(\"collection_1\".\"col_2\")) AS \"lo\", "
       "(MAX(\"collection_1\".\"col_2\")) AS \"hi\" FROM \"collection_1\" GROUP BY \"collection_1\".\"col_1\" ORDER BY "
       "\"hi\" DESC,\"collection_1\".\"col_1\" ASC OFFSET 1 ROWS FETCH NEXT 10 ROWS ONLY",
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
       "SELECT \"collection_1\".\"col_1\", (\"median_col_2\".median) AS \"m\" FROM \"collection_1\" inner "
       "join\n(SELECT DISTINCT \"col_1\" as \"median_col_1\",\nPERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"col_2\") "
       "OVER (PARTITION BY \"col_1\") as median\nfrom \"collection_1\") \"median_col_2\"\non \"col_1\" = "
       "\"median_col_2\".\"median_col_1\" GROUP BY \"median_col_2\".median,\"collection_1\".\"col_1\" ORDER BY "
       "\"collection_1\".\"col_1\" ASC",
       {}},
      {"median",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (\"median_col_2\".median) AS \"m\" FROM "
       "\"collection_1\" inner join\n(SELECT DISTINCT \"col_1\" as \"median_col_1\",\nPERCENTILE_CONT(0.5) WITHIN "
       "GROUP (ORDER BY \"col_2\") OVER (PARTITION BY \"col_1\") as median\nfrom \"collection_1\") "
       "\"median_col_2\"\non \"col_1\" = \"median_col_2\".\"median_col_1\" GROUP BY "
       "\"median_col_2\".median,\"collection_1\".\"col_1\") ss",
       {}},
      {"filters",
       false,
       "SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" WHERE "
       "(\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\"COLLATE SQL_Latin1_General_CP1_CS_AS "
       "LIKE @p1 OR LOWER(\"collection_1\".\"col_3\") NOT LIKE LOWER(@p2) AND \"collection_1\".\"col_3\"COLLATE "
       "SQL_Latin1_General_CP1_CS_AS LIKE @p3) AND (\"collection_1\".\"col_2\" IN (@p4,@p5) or "
       "\"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" NOT IN (@p6) OR \"collection_1\".\"col_2\" "
       "IS NULL) AND \"collection_1\".\"col_2\" > @p7 AND \"collection_1\".\"col_2\" <= @p8 AND "
       "(CAST(\"collection_1\".\"col_4\" AS DATE) >= @p9 AND CAST(\"collection_1\".\"col_4\" AS DATE) <= @p10) AND "
       "\"collection_1\".\"col_5\" = @p11 AND LOWER(\"collection_1\".\"col_3\") LIKE LOWER(@p12)) ORDER BY "
       "\"collection_1\".\"col_2\" ASC",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"filters",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", \"collection_1\".\"col_2\" FROM \"collection_1\" "
       "WHERE (\"collection_1\".\"col_1\" is not null AND (\"collection_1\".\"col_3\"COLLATE "
       "SQL_Latin1_General_CP1_CS_AS LIKE @p1 OR LOWER(\"collection_1\".\"col_3\") NOT LIKE LOWER(@p2) AND "
       "\"collection_1\".\"col_3\"COLLATE SQL_Latin1_General_CP1_CS_AS LIKE @p3) AND (\"collection_1\".\"col_2\" IN "
       "(@p4,@p5) or \"collection_1\".\"col_2\" is null) AND (\"collection_1\".\"col_2\" NOT IN (@p6) OR "
       "\"collection_1\".\"col_2\" IS NULL) AND \"collection_1\".\"col_2\" > @p7 AND \"collection_1\".\"col_2\" <= @p8 "
       "AND (CAST(\"collection_1\".\"col_4\" AS DATE) >= @p9 AND CAST(\"collection_1\".\"col_4\" AS DATE) <= @p10) AND "
       "\"collection_1\".\"col_5\" = @p11 AND LOWER(\"collection_1\".\"col_3\") LIKE LOWER(@p12))) ss",
       {"\"%a'b%\"", "\"%X%\"", "\"c%\"", "1", "2.5", "7", "0", "100", "Date(2024-01-01)", "Date(2024-12-31)", "true",
        "\"%Z\""}},
      {"join",
       false,
       "SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS \"total\", "
       "(MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= @p1) AND "
       "(\"collection_2\".\"col_9\" < @p2) GROUP BY \"collection_1\".\"col_1\" ORDER BY \"extra\" DESC OFFSET 0 ROW "
       "FETCH NEXT 20 ROWS ONLY",
       {"1", "50"}},
      {"join",
       true,
       "SELECT count(*) FROM (SELECT (\"collection_1\".\"col_1\") AS \"k\", (SUM(\"collection_1\".\"col_2\")) AS "
       "\"total\", (MAX(\"collection_2\".\"col_9\")) AS \"extra\" FROM \"collection_1\" INNER JOIN \"collection_2\" on "
       "\"collection_2\".\"ref\" = \"collection_1\".\"col_1\" WHERE (\"collection_1\".\"col_2\" >= @p1) AND "
       "(\"collection_2\".\"col_9\" < @p2) GROUP BY \"collection_1\".\"col_1\") ss",
       {"1", "50"}},
      {"outer select",
       false,
       "SELECT \"s\" FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") t ORDER BY \"s\" DESC OFFSET 0 ROW FETCH NEXT 3 ROWS "
       "ONLY",
       {}},
      {"outer select",
       true,
       "SELECT count(*) FROM (SELECT \"collection_1\".\"col_1\", (SUM(\"collection_1\".\"col_2\")) AS \"s\" FROM "
       "\"collection_1\" GROUP BY \"collection_1\".\"col_1\") ss",
       {}},
  };
  for (const auto& d : golden_diffs(MsSqlSqlBuilderHolder{}, Dialect::sqlserver(), goldens)) ADD_FAILURE() << d;
}

namespace {

Built build(const Rule& r) { return show(MsSqlSqlBuilderHolder{}.MapperBuild(Statement(Dialect::sqlserver()), {r})); }

}  // namespace

TEST(MsSqlBuilder, PatternsUseCollationAndLower) {
  Rule r = table("t");
  r.Filter = {filter("c", "LIKE", "ab"), filter("c", "NSTART_LIKE_I", "ab"), filter("c", "NLIKE", "x")};
  auto b = build(r);
  EXPECT_EQ(
      b.sql,
      "SELECT * FROM \"t\" WHERE (\"t\".\"c\"COLLATE SQL_Latin1_General_CP1_CS_AS LIKE @p1 AND LOWER(\"t\".\"c\") "
      "NOT LIKE LOWER(@p2) AND \"t\".\"c\"COLLATE SQL_Latin1_General_CP1_CS_AS NOT LIKE @p3)");
  EXPECT_EQ(b.args, (std::vector<std::string>{"\"%ab%\"", "\"ab%\"", "\"%x%\""}));
  r.Filter.push_back(filter("c", "END_LIKE", nullptr));
  EXPECT_EQ(build(r).sql, "") << "a pattern without value is refused";
}

TEST(MsSqlBuilder, MedianJoins) {
  Rule two = table("t");
  two.Group = {"col_1", "col_3"};
  two.Column = {{"col_2", "m", "MEDIAN"}, {"col_4", "", "MEDIAN"}};
  EXPECT_EQ(
      build(two).sql,
      "SELECT (\"median_col_2\".median) AS \"m\", \"median_col_4\".median FROM \"t\" inner join\n"
      "(SELECT DISTINCT \"col_1\" as \"median_col_1\", \"col_3\" as \"median_col_3\",\n"
      "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"col_2\") OVER (PARTITION BY \"col_1\", \"col_3\") as median\n"
      "from \"t\") \"median_col_2\"\n"
      "on \"col_1\" = \"median_col_2\".\"median_col_1\" and \"col_3\" = \"median_col_2\".\"median_col_3\" inner join\n"
      "(SELECT DISTINCT \"col_1\" as \"median_col_1\", \"col_3\" as \"median_col_3\",\n"
      "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"col_4\") OVER (PARTITION BY \"col_1\", \"col_3\") as median\n"
      "from \"t\") \"median_col_4\"\n"
      "on \"col_1\" = \"median_col_4\".\"median_col_1\" and \"col_3\" = \"median_col_4\".\"median_col_3\" GROUP BY "
      "\"median_col_2\".median,\"median_col_4\".median,\"t\".\"col_1\",\"t\".\"col_3\"");

  Rule distinct_first = table("t");
  distinct_first.Column = {{"col_1", "", "DISTINCT"}, {"col_2", "", "MEDIAN"}};
  EXPECT_NE(build(distinct_first).sql.find("OVER (PARTITION BY \"col_1\")"), std::string::npos);
  Rule median_first = table("t");
  median_first.Column = {{"col_2", "", "MEDIAN"}, {"col_1", "", "DISTINCT"}};
  EXPECT_EQ(build(median_first).error,
            "AbstractSqlBuilder MapperBuild makeQueryCommon failed: median function requires group");

  // Names from the rule are quoted as identifiers inside the join text too.
  Rule odd = table("t");
  odd.Group = {"g\"x"};
  odd.Column = {{"v\") --", "", "MEDIAN"}};
  EXPECT_EQ(
      build(odd).sql,
      "SELECT \"median_v\"\") --\".median FROM \"t\" inner join\n(SELECT DISTINCT \"g\"\"x\" as \"median_g\"\"x\",\n"
      "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"v\"\") --\") OVER (PARTITION BY \"g\"\"x\") as median\nfrom "
      "\"t\") \"median_v\"\") --\"\non \"g\"\"x\" = \"median_v\"\") --\".\"median_g\"\"x\" GROUP BY "
      "\"median_v\"\") --\".median,\"t\".\"g\"\"x\"");
}
