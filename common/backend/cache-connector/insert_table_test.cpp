// Rows in compact form (RowTable) go in as InsertMany puts the same rows in: on SQLite through its own bulk
// path, on PostgreSQL through the default one that hands InsertMany a slice at a time.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using common::RowTable;
using common::Value;

namespace {

// More rows than one slice of the default path, so that it takes two.
constexpr std::size_t kRows = 16384 + 7;

RowTable table_of(std::size_t n) {
  RowTable t;
  t.columns = {"k", "t"};
  for (std::size_t i = 0; i < n; ++i) {
    t.cells.emplace_back(static_cast<long long>(i));
    // Every third text is null: its cell writes NULL.
    if (i % 3 == 0) t.cells.emplace_back();
    else t.cells.emplace_back(fmt::format("text {}", i));
  }
  return t;
}

void check(EngineHandlersInterface& engine, const std::string& name) {
  const auto ctx = ::tools::testing::test_ctx();
  ASSERT_TRUE(
      engine.CreateCollection(ctx, "collection_t", {{"k", common::ColumnType::Number}, {"t", common::ColumnType::Text}})
          .has_value());
  auto t = table_of(kRows);
  auto st = engine.InsertTable(ctx, "collection_t", t);
  ASSERT_TRUE(st.has_value()) << name << ": " << st.error().what();
  EXPECT_EQ(*engine.CollectionCount(ctx, "collection_t"), static_cast<std::int64_t>(kRows)) << name;
  auto rows = engine.SafeQuery(ctx, "SELECT id, k, t FROM collection_t");
  ASSERT_TRUE(rows.has_value()) << name << ": " << rows.error().what();
  std::set<std::string> ids;
  std::size_t nulls = 0, texts = 0;
  for (const auto& r : *rows) {
    ids.insert(r.at("id").text());
    const auto k = static_cast<std::size_t>(std::stoll(r.at("k").text()));
    const auto it = r.find("t");
    if (it == r.end() || it->second.is_null()) {
      EXPECT_EQ(k % 3, 0u) << name << " row " << k;
      ++nulls;
    } else {
      EXPECT_EQ(it->second.text(), fmt::format("text {}", k)) << name;
      ++texts;
    }
  }
  EXPECT_EQ(ids.size(), kRows) << name << ": every row has an id of its own";
  EXPECT_EQ(nulls, (kRows + 2) / 3) << name;
  EXPECT_EQ(nulls + texts, kRows) << name;

  // An empty table inserts nothing; a bad column name is refused before anything is written.
  RowTable none;
  EXPECT_TRUE(engine.InsertTable(ctx, "collection_t", none).has_value()) << name;
  RowTable bad;
  bad.columns = {"k; DROP TABLE collection_t"};
  bad.cells.emplace_back(1);
  EXPECT_FALSE(engine.InsertTable(ctx, "collection_t", bad).has_value()) << name;
  EXPECT_EQ(*engine.CollectionCount(ctx, "collection_t"), static_cast<std::int64_t>(kRows)) << name;
}

TEST(InsertTable, SqliteAndPostgresStoreEveryCell) {
  tools::testing::SqliteFile lite;
  tools::testing::PgDatabase pg;
  for (auto [name, dsn] : {std::pair<std::string, std::string>{"sqlite", lite.path()}, {"postgres", pg.url()}}) {
    auto engine = CreateEngine(name, dsn, nullptr);
    ASSERT_TRUE(engine.has_value()) << name << ": " << engine.error().what();
    check(**engine, name);
    (*engine)->Disconnect();
  }
}

}  // namespace
