// The ClickHouse driver on the project's ClickHouse server (18.16 here: date-times are Nullable(DateTime)).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_driver.hpp"
#include "common/backend/tools/testing/servers.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Value;

namespace {

class ChEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = tools::db::clickhouse::ChClient::open({.url = tools::testing::clickhouse_url()});
    if (!admin)
      tools::testing::server_unavailable("ClickHouse", "clickhouse", tools::testing::clickhouse_http_port(),
                                         admin.error().what());
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->exec(Ctx(), "CREATE DATABASE " + name_).has_value());
    auto e = driver_clickhouse::NewDriver(fmt::format("clickhouse://default@127.0.0.1:{}/{}",
                                                      tools::testing::clickhouse_http_port(), name_));
    ASSERT_TRUE(e.has_value()) << e.error().what();
    engine_ = std::move(*e);
  }
  void TearDown() override { (void)admin_->exec(Ctx(), "DROP DATABASE IF EXISTS " + name_); }

  std::string name_ = tools::testing::unique_name("kvt");
  std::unique_ptr<tools::db::clickhouse::ChClient> admin_;
  std::unique_ptr<EngineHandlersInterface> engine_;
};

}  // namespace

TEST_F(ChEngine, CollectionsRowsAndMutationsReadBackAtOnce) {
  auto* drv = dynamic_cast<driver_clickhouse::Driver*>(engine_.get());
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(engine_->GetAliasColumn(static_cast<ColumnType>(7)), "Nullable(String)");
  ASSERT_TRUE(engine_->CreateCollection("collection_1", {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text},
                                                         {"col_2", ColumnType::Boolean}, {"col_3", ColumnType::DateTime}})
                  .has_value());
  const std::string tricky = "quote ' back\\slash \\' line\nbreak";
  std::vector<RowMap> rows{{{"col_0", Value{1.0}}, {"col_1", Value{tricky}}, {"col_2", Value{true}}},
                           {{"col_0", Value{2.0}}, {"col_1", Value{"b"}}, {"col_2", Value{false}}}};
  auto st = engine_->InsertMany("collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(*engine_->CollectionCount("collection_1"), 2);
  const std::string id0 = rows[0].at("id").text(), id1 = rows[1].at("id").text();
  auto one = engine_->FindOne("collection_1", id0);
  ASSERT_TRUE(one.has_value()) << one.error().what();
  EXPECT_EQ(one->at("col_1").text(), tricky);
  ASSERT_TRUE(one->at("col_2").is<bool>()) << "Nullable(UInt8) comes back as a boolean";
  EXPECT_TRUE(one->at("col_2").get<bool>());
  EXPECT_TRUE(one->at("col_3").is_null());

  // UpdateMany and at once Aggregate: the mutation is waited for.
  st = engine_->UpdateMany("collection_1", {id0, id1},
                           {{{{"col_0", ColumnType::Number}, Value{10.0}}}, {{{"col_1", ColumnType::Text}, Value{"it's"}}}});
  ASSERT_TRUE(st.has_value()) << st.error().what();
  common::Rule r = table("collection_1");
  r.Column = {{"col_0", "", ""}, {"col_1", "", ""}};
  r.Sort = {{"col_0", common::kOrderAsc}};
  auto agg = engine_->Aggregate(Ctx(), {r});
  ASSERT_TRUE(agg.has_value()) << agg.error().what();
  ASSERT_EQ(agg->size(), 2u);
  EXPECT_EQ(agg->at(0).at("col_1").text(), "it's");
  EXPECT_EQ(agg->at(1).at("col_0").get<double>(), 10.0);
  EXPECT_EQ(engine_->UpdateMany("collection_1", {id0, id1}, {{}}).error().what(), "ids and rows are different lengths");

  common::Rule f = table("collection_1");
  f.Filter = {filter("col_1", "EQ", tricky)};
  EXPECT_EQ(*engine_->Count(Ctx(), {f}), 1) << "quotes and backslashes match exactly";
  f.Filter = {filter("col_1", "EQ", "it's")};
  EXPECT_EQ(*engine_->Count(Ctx(), {f}), 1);

  ASSERT_TRUE(engine_->DeleteOne("collection_1", id1).has_value());
  EXPECT_EQ(*engine_->CollectionCount("collection_1"), 1);
  EXPECT_TRUE(engine_->DeleteOne("collection_1", "00000000-0000-4000-8000-000000000000").has_value());

  auto tables = engine_->TableList({0, 1000});
  ASSERT_TRUE(tables.has_value()) << tables.error().what();
  bool found = false;
  for (const auto& t : tables->first) found = found || (t.Scheme == name_ && t.Name == "collection_1" && t.Columns.size() == 5);
  EXPECT_TRUE(found);
  ASSERT_TRUE(engine_->Drop("collection_1").has_value());
}

TEST_F(ChEngine, ValuesAreNormalised) {
  auto rows = engine_->SafeQuery(Ctx(), "SELECT count() AS n, toNullable(toUInt8(1)) AS b, toUInt8(7) AS u, "
                                        "toFixedString('ab', 8) AS fx, toNullable(toFixedString('ab', 8)) AS nfx, "
                                        "CAST(NULL AS Nullable(String)) AS z");
  ASSERT_TRUE(rows.has_value()) << rows.error().what();
  const auto& row = rows->at(0);
  EXPECT_EQ(row.at("n").get<std::int64_t>(), 1) << "UInt64 as a signed integer";
  EXPECT_TRUE(row.at("b").get<bool>());
  EXPECT_EQ(row.at("u").get<std::int64_t>(), 7) << "a plain UInt8 stays a number";
  EXPECT_EQ(row.at("fx").text(), "ab");
  EXPECT_EQ(row.at("nfx").text(), std::string("ab\0\0\0\0\0\0", 8)) << "Nullable(FixedString) is not trimmed";
  EXPECT_TRUE(row.at("z").is_null());
  EXPECT_EQ(engine_->ValidateOverride({{"a"}, {"b"}, {"c"}}, {{"a"}, {"b"}}, {}).error().what(),
            "number of columns must be greater than now or equal");
  EXPECT_EQ(engine_->ValidateOverride({{"a"}}, {{"a"}}, {{0, 0}}).error().what(), "permute not supported");
  EXPECT_FALSE(engine_->SafeQuery(Ctx(), "SELECT 1; DROP DATABASE " + name_).has_value());
}
