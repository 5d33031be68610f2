// Vertica's rule queries are text for the "postgres" dialect; no Vertica server runs here, so the text
// runs on PostgreSQL, which reads the same text. The median form (PERCENTILE_CONT as a window function)
// is Vertica's own and is covered by the golden text only.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_builder.hpp"
#include "common/backend/cache-connector/testing/db_exec_fixture.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_vertica;
using namespace cache_connector::testing;

TEST(VerticaBuilderOnServer, TextQueriesReturnTheirRowsOnThePostgresDialect) {
  tools::testing::PgDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(load_fixture(*conn, {"text", "text", "double precision", "timestamp", "boolean", true}).has_value());
  const VerticaSqlBuilderHolder holder;
  for (const auto& want : dashboard_expected(false)) {
    if (want.name == "median") continue;
    const RuleGroup* rules = nullptr;
    static const auto all = dashboard_rules();
    for (const auto& s : all)
      if (s.name == want.name) rules = &s.rules;
    ASSERT_NE(rules, nullptr);
    for (bool count : {false, true}) {
      auto text = count ? holder.BuildCount("postgres", *rules) : holder.Build("postgres", *rules);
      ASSERT_TRUE(text.has_value()) << want.name;
      auto rs = conn->query_native(::tools::testing::test_ctx(), *text);
      ASSERT_TRUE(rs.has_value()) << *text << ": " << rs.error().what();
      EXPECT_EQ(text_rows(*rs), count ? TextRows{{std::to_string(want.count)}} : want.rows) << *text;
    }
  }
}
