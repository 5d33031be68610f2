#pragma once
// Test helpers for the plug-ins whose GetDSN text opens a cache engine (postgres-, mysql-, clickhouse-source):
// the engine of the same dialect lists the seeded tables, and filter values sent from outside never change
// the statements it runs. Header-only; used by tests only (they link cache_connector).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/tools/db/sql_logger.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace db_plugins::testing {

// Keeps the text of every statement the database layer reports (values are never part of it).
class RecordingSqlLogger final : public tools::db::SqlLogger {
 public:
  void trace(const tools::db::SqlTrace& t) override {
    std::lock_guard lock(mu_);
    statements_.emplace_back(t.sql);
  }
  std::vector<std::string> statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> statements_;
};

// The cache engine opened on the plug-in's GetDSN text for these fields.
template <class Plugin>
std::unique_ptr<cache_connector::EngineHandlersInterface> EngineFromDsn(
    Plugin& p, const std::vector<service::FieldValue>& f, const char* dialect,
    std::shared_ptr<tools::db::SqlLogger> logger = nullptr) {
  auto dsn = p.template call<service::MsTransportGetDSNResponse>("GetDSN", service::MsTransportGetDSNRequest{f});
  EXPECT_TRUE(dsn);
  if (!dsn) return nullptr;
  auto engine = cache_connector::CreateEngine(dialect, dsn->DSN, std::move(logger));
  EXPECT_TRUE(engine) << engine.error().what();
  if (!engine) return nullptr;
  return std::move(*engine);
}

// The connection string of GetDSN opens the cache engine of the same dialect, which lists the tables.
template <class Plugin>
void ExpectTableListed(Plugin& p, const std::vector<service::FieldValue>& f, const char* dialect,
                       const std::string& table) {
  auto engine = EngineFromDsn(p, f, dialect);
  ASSERT_TRUE(engine);
  auto tables = engine->TableList(::tools::testing::test_ctx(), {0, 1000});
  ASSERT_TRUE(tables) << tables.error().what();
  bool found = false;
  for (auto& t : tables->first) found = found || t.Name == table;
  EXPECT_TRUE(found) << dialect;
}

// Filter values that would change a statement written with them as text: quotes of every style, a
// backslash before a quote, comments, a statement separator, a line break. The seeded table `table` has a
// text column "name" holding "n1" (once) among others.
template <class Plugin>
void ExpectHostileFiltersInert(Plugin& p, const std::vector<service::FieldValue>& f, const char* dialect,
                               const std::vector<std::string>& table, bool statements_logged) {
  using cache_connector::common::Rule;
  using cache_connector::common::RuleFilter;
  using cache_connector::common::RuleGroup;
  using cache_connector::common::TextList;
  using cache_connector::common::Value;
  auto log = std::make_shared<RecordingSqlLogger>();
  auto engine = EngineFromDsn(p, f, dialect, log);
  ASSERT_TRUE(engine);
  auto rules_of = [&](std::vector<RuleFilter> filters) {
    Rule r;
    r.TableName = table;
    r.Column = {{"id", "", ""}, {"name", "", ""}};
    r.Filter = std::move(filters);
    return RuleGroup{r};
  };
  auto count = [&](std::vector<RuleFilter> filters) -> std::int64_t {
    auto n = engine->Count(tools::platform::Ctx(), rules_of(std::move(filters)));
    EXPECT_TRUE(n) << n.error().what();
    return n ? *n : -1;
  };
  const std::int64_t all = count({});
  const std::int64_t named = count({{"name", "NEQ", Value{"no such name"}, "", {}}});
  ASSERT_GT(all, 1);
  ASSERT_EQ(count({{"name", "EQ", Value{"n1"}, "", {}}}), 1);
  ASSERT_EQ(
      count({{"", "", Value{}, "", {{"name", "EQ", Value{"n1"}, "OR", {}}, {"name", "EQ", Value{"n2"}, "", {}}}}}), 2);
  ASSERT_EQ(count({{"", "", Value{}, "", {{"name", "EQ", Value{"n1"}, "", {}}, {"name", "EQ", Value{"n2"}, "", {}}}}}),
            0);

  const std::vector<std::string> hostile = {
      "n1' OR '1'='1",
      "n1' OR 1=1 -- ",
      "n1\\' OR 1=1 -- ",
      "n1\\\\' OR 1=1 #",
      "n1\" OR \"1\"=\"1",
      "n1`) OR 1=1 -- ",
      "'; drop table items; --",
      "n1'; drop table items; select '",
      "n1' /* comment */ OR '1'='1",
      "n1'\nOR 1=1 --",
      "n1$$ OR 1=1 --",
      "n1' UNION SELECT 'x', 'y' -- ",
  };
  for (const auto& v : hostile) {
    SCOPED_TRACE(v);
    EXPECT_EQ(count({{"name", "EQ", Value{v}, "", {}}}), 0);
    EXPECT_EQ(count({{"name", "NEQ", Value{v}, "", {}}}), named);
    EXPECT_EQ(count({{"name", "IN", Value{TextList{v, "n1"}}, "", {}}}), 1);
    EXPECT_EQ(count({{"name", "LIKE", Value{v}, "", {}}}), 0);
    EXPECT_EQ(count({{"", "", Value{}, "", {{"name", "EQ", Value{v}, "OR", {}}, {"name", "EQ", Value{"n1"}, "", {}}}}}),
              1);
    auto rows = engine->Aggregate(tools::platform::Ctx(), rules_of({{"name", "EQ", Value{v}, "", {}}}));
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_TRUE(rows->empty());
  }
  // Nothing was dropped or changed.
  EXPECT_EQ(count({}), all);
  if (statements_logged) {
    const auto statements = log->statements();
    EXPECT_FALSE(statements.empty());
    for (auto s : statements) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(s.find("drop"), std::string::npos) << s;
      EXPECT_EQ(s.find("1=1"), std::string::npos) << s;
      EXPECT_EQ(s.find("union"), std::string::npos) << s;
      EXPECT_EQ(s.find("n1"), std::string::npos) << "values are bound, never written into the text: " << s;
    }
  }
}

}  // namespace db_plugins::testing
