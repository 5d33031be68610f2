// The ClickHouse driver on the project's ClickHouse server (18.16 here: date-times are Nullable(DateTime)).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_driver.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Value;

namespace {

// Each test gets a fixture object of its own, so name_ and the database behind it are made anew
// and tables of one test do not reach the next. admin_ opens without choosing that database, which
// lets it create and drop it, while engine_ is the driver under test, opened through a DSN that
// names it.
class ChEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = tools::db::clickhouse::ChClient::open({.url = tools::testing::clickhouse_url()});
    if (!admin)
      tools::testing::server_unavailable("ClickHouse", "clickhouse", tools::testing::clickhouse_http_port(),
                                         admin.error().what());
    admin_ = std::move(*admin);
    // Created before NewDriver, because the DSN below names this database and opening the driver
    // already queries the server for version().
    ASSERT_TRUE(admin_->exec(Ctx(), "CREATE DATABASE " + name_).has_value());
    auto e = driver_clickhouse::NewDriver(
        fmt::format("clickhouse://default@127.0.0.1:{}/{}", tools::testing::clickhouse_http_port(), name_));
    ASSERT_TRUE(e.has_value()) << e.error().what();
    engine_ = std::move(*e);
  }
  // gtest also runs this after a failed assertion in the test body. IF EXISTS and the discarded
  // result keep the cleanup from changing the test's verdict.
  void TearDown() override { (void)admin_->exec(Ctx(), "DROP DATABASE IF EXISTS " + name_); }

  std::string name_ = tools::testing::unique_name("kvt");
  std::unique_ptr<tools::db::clickhouse::ChClient> admin_;
  std::unique_ptr<EngineHandlersInterface> engine_;
};

}  // namespace

// Follows two rows through insert, update, filter, delete and drop, reading back after each change
// without a pause, so a write that returned before its effect was visible would show up as a wrong
// count or value.
TEST_F(ChEngine, CollectionsRowsAndMutationsReadBackAtOnce) {
  auto* drv = dynamic_cast<driver_clickhouse::Driver*>(engine_.get());
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(engine_->GetAliasColumn(static_cast<ColumnType>(7)), "Nullable(String)");
  ASSERT_TRUE(engine_
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                     {{"col_0", ColumnType::Number},
                                      {"col_1", ColumnType::Text},
                                      {"col_2", ColumnType::Boolean},
                                      {"col_3", ColumnType::DateTime}})
                  .has_value());
  // Once C++ has unescaped it, the text holds a lone quote, a lone backslash, a backslash directly
  // before a quote, and a real line break. Escaping only quotes, or doubling backslashes once too
  // often on either the insert or the filter path, would change it.
  const std::string tricky = "quote ' back\\slash \\' line\nbreak";
  // Neither row names col_3 or an id: the first is expected back as null, and the second is filled
  // in by InsertMany.
  std::vector<RowMap> rows{{{"col_0", Value{1.0}}, {"col_1", Value{tricky}}, {"col_2", Value{true}}},
                           {{"col_0", Value{2.0}}, {"col_1", Value{"b"}}, {"col_2", Value{false}}}};
  auto st = engine_->InsertMany(::tools::testing::test_ctx(), "collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_1"), 2);
  // InsertMany takes the rows by non-const reference and leaves the generated ids in them, so they
  // can be read only after the call.
  const std::string id0 = rows[0].at("id").text(), id1 = rows[1].at("id").text();
  auto one = engine_->FindOne(::tools::testing::test_ctx(), "collection_1", id0);
  ASSERT_TRUE(one.has_value()) << one.error().what();
  EXPECT_EQ(one->at("col_1").text(), tricky);
  ASSERT_TRUE(one->at("col_2").is<bool>()) << "Nullable(UInt8) comes back as a boolean";
  EXPECT_TRUE(one->at("col_2").get<bool>());
  EXPECT_TRUE(one->at("col_3").is_null());

  // UpdateMany and at once Aggregate: the mutation is waited for.
  st = engine_->UpdateMany(
      ::tools::testing::test_ctx(), "collection_1", {id0, id1},
      {{{{"col_0", ColumnType::Number}, Value{10.0}}}, {{{"col_1", ColumnType::Text}, Value{"it's"}}}});
  // The two rows update different columns: id0 gets col_0 = 10 and keeps its text, id1 keeps col_0
  // = 2 and gets the text "it's".
  ASSERT_TRUE(st.has_value()) << st.error().what();
  common::Rule r = table("collection_1");
  r.Column = {{"col_0", "", ""}, {"col_1", "", ""}};
  // Ascending order fixes which row is which below: (2, "it's") comes first and (10, tricky)
  // second. Had the update not been visible yet, id0 would still hold 1 and come first.
  r.Sort = {{"col_0", common::kOrderAsc}};
  auto agg = engine_->Aggregate(Ctx(), {r});
  ASSERT_TRUE(agg.has_value()) << agg.error().what();
  ASSERT_EQ(agg->size(), 2u);
  EXPECT_EQ(agg->at(0).at("col_1").text(), "it's");
  EXPECT_EQ(agg->at(1).at("col_0").get<double>(), 10.0);
  // Two ids against a shorter row list are refused with an error instead of updating just the ids
  // that have a row.
  EXPECT_EQ(engine_->UpdateMany(::tools::testing::test_ctx(), "collection_1", {id0, id1}, {{}}).error().what(),
            "ids and rows are different lengths");

  common::Rule f = table("collection_1");
  f.Filter = {filter("col_1", "EQ", tricky)};
  EXPECT_EQ(*engine_->Count(Ctx(), {f}), 1) << "quotes and backslashes match exactly";
  f.Filter = {filter("col_1", "EQ", "it's")};
  EXPECT_EQ(*engine_->Count(Ctx(), {f}), 1);

  // The count right after must fall from 2 to 1, which holds only if the delete mutation has
  // finished by the time DeleteOne returns.
  ASSERT_TRUE(engine_->DeleteOne(::tools::testing::test_ctx(), "collection_1", id1).has_value());
  EXPECT_EQ(*engine_->CollectionCount(::tools::testing::test_ctx(), "collection_1"), 1);
  // An id that no row carries is not an error: the delete matches nothing and still succeeds.
  EXPECT_TRUE(engine_->DeleteOne(::tools::testing::test_ctx(), "collection_1", "00000000-0000-4000-8000-000000000000")
                  .has_value());

  auto tables = engine_->TableList(::tools::testing::test_ctx(), {0, 1000});
  ASSERT_TRUE(tables.has_value()) << tables.error().what();
  bool found = false;
  // Matched by database as well as by name, since the list may hold other tables. Five columns are
  // the four declared above plus id.
  for (const auto& t : tables->first)
    found = found || (t.Scheme == name_ && t.Name == "collection_1" && t.Columns.size() == 5);
  EXPECT_TRUE(found);
  ASSERT_TRUE(engine_->Drop(::tools::testing::test_ctx(), "collection_1").has_value());
}

// One SELECT covers a conversion rule per column, with casts that pin the exact server type,
// because the type and not the value decides how a cell is converted.
TEST_F(ChEngine, ValuesAreNormalised) {
  auto rows =
      engine_->SafeQuery(Ctx(),
                         "SELECT count() AS n, toNullable(toUInt8(1)) AS b, toUInt8(7) AS u, "
                         "toFixedString('ab', 8) AS fx, toNullable(toFixedString('ab', 8)) AS nfx, "
                         "CAST(NULL AS Nullable(String)) AS z, toDateTime('2024-01-03 03:05:06', 'UTC') AS utc, "
                         "CAST(toDateTime('2024-01-03 03:05:06') AS Nullable(DateTime)) AS dt, "
                         "toDate('2024-01-03') AS day");
  ASSERT_TRUE(rows.has_value()) << rows.error().what();
  const auto& row = rows->at(0);
  EXPECT_EQ(row.at("n").get<std::int64_t>(), 1) << "UInt64 as a signed integer";
  // b and u are both UInt8 on the server; only the Nullable wrapper turns b into a boolean, so 7
  // in the plain column survives as a number.
  EXPECT_TRUE(row.at("b").get<bool>());
  EXPECT_EQ(row.at("u").get<std::int64_t>(), 7) << "a plain UInt8 stays a number";
  EXPECT_EQ(row.at("fx").text(), "ab");
  // FixedString(8) pads "ab" with six zero bytes. The explicit length 8 is needed here, as
  // building the string from the literal alone would stop at the first zero byte.
  EXPECT_EQ(row.at("nfx").text(), std::string("ab\0\0\0\0\0\0", 8)) << "Nullable(FixedString) is not trimmed";
  EXPECT_TRUE(row.at("z").is_null());
  ASSERT_TRUE(row.at("dt").is<common::TimeValue>()) << "a date-time without a zone of its own is an instant";
  EXPECT_EQ(abstract_sql_builder::format_time_value(row.at("dt").get<common::TimeValue>()), "2024-01-03 03:05:06");
  EXPECT_EQ(row.at("utc").text(), "2024-01-03 03:05:06") << "a column with its own zone stays text";
  EXPECT_EQ(row.at("day").text(), "2024-01-03");
  // Three columns on the first side against two on the second are refused. The next check uses
  // equal counts, so there it is the permute list that causes the error.
  EXPECT_EQ(engine_->ValidateOverride({{"a"}, {"b"}, {"c"}}, {{"a"}, {"b"}}, {}).error().what(),
            "number of columns must be greater than now or equal");
  EXPECT_EQ(engine_->ValidateOverride({{"a"}}, {{"a"}}, {{0, 0}}).error().what(), "permute not supported");
  // The second statement after the semicolon must make the whole text fail; if it ran, it would
  // drop this test's own database.
  EXPECT_FALSE(engine_->SafeQuery(Ctx(), "SELECT 1; DROP DATABASE " + name_).has_value());
}

namespace {

// Passes every statement on to the real connection and keeps its text.
class RecordingConnection final : public ConnectionInterface {
 public:
  // Holds a plain reference, so the wrapped connection must outlive the recorder; the test below
  // declares conn before rec for that reason.
  explicit RecordingConnection(ConnectionInterface& inner) : inner_(inner) {}
  Status Close(const Ctx& ctx) override { return inner_.Close(ctx); }
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) override {
    // Recorded before the call is passed on, so a statement the server refuses is kept too. The
    // text check on older servers depends on this.
    sent.emplace_back(sql);
    return inner_.Exec(ctx, sql, args);
  }
  Result<std::vector<Column>> GetQueryColumns(const ::tools::platform::Ctx&, std::string_view query) override {
    sent.emplace_back(query);
    return inner_.GetQueryColumns(::tools::testing::test_ctx(), query);
  }
  Status IsQuerySafe(const ::tools::platform::Ctx&, std::string_view query) override {
    return inner_.IsQuerySafe(::tools::testing::test_ctx(), query);
  }
  Result<connections::Rows> RawQuery(const Ctx& ctx, std::string_view query) override {
    sent.emplace_back(query);
    return inner_.RawQuery(ctx, query);
  }
  // The handler receives the inner connection, not this recorder, so statements run inside a
  // transaction do not appear in sent.
  Status Transaction(const ::tools::platform::Ctx&,
                     const std::function<Status(ConnectionInterface&)>& handler) override {
    return inner_.Transaction(::tools::testing::test_ctx(), handler);
  }
  const abstract_sql_builder::Dialect& SqlDialect() const override { return inner_.SqlDialect(); }

  std::vector<std::string> sent;

 private:
  ConnectionInterface& inner_;
};

// A statement of the Part that older servers do not know: its text, the first version that runs it, and
// what a successful run leaves in the table's columns (name present or absent).
struct NewerStatement {
  // Also becomes the suffix of the test name, so it must be unique and made of letters and digits.
  std::string name;
  std::function<Status(EngineHandlersInterface&)> run;
  std::vector<std::string> texts;
  // Inclusive: a server of exactly this version is expected to run the statement.
  int since_major, since_minor;
  std::string column;
  bool column_present;
  std::string reason;
};

class ChNewerStatements : public ChEngine, public ::testing::WithParamInterface<NewerStatement> {};

}  // namespace

// Each statement is checked by its text on every server; it runs live where the server has it and is
// skipped, with the reason and the server's own refusal printed, where it does not (18.16 here).
TEST_P(ChNewerStatements, TextAlwaysLiveWhereTheServerHasIt) {
  const auto& c = GetParam();
  auto v = admin_->query(Ctx(), "SELECT version() AS v");
  ASSERT_TRUE(v.has_value() && !v->rows.empty());
  const std::string version = v->rows.front()[0].to_text();
  // Only the first two numbers are read, so "18.16.1" gives 18 and 16 and the rest is ignored.
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d", &major, &minor), 2) << version;

  ASSERT_TRUE(engine_
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                     {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}})
                  .has_value());
  tools::db::clickhouse::ChOptions options;
  options.url = tools::testing::clickhouse_url();
  options.database = name_;
  auto client = tools::db::clickhouse::ChClient::open(options);
  ASSERT_TRUE(client.has_value()) << client.error().what();
  driver_clickhouse::Connection conn(std::shared_ptr<tools::db::clickhouse::ChClient>(std::move(*client)));
  RecordingConnection rec(conn);
  // The driver sends through rec and also needs the concrete Connection; whatever went straight
  // through conn would be missing from rec.sent. legacy() comes from the engine opened on the same
  // server, so both drivers build for the same date-time type.
  driver_clickhouse::Driver drv(rec, conn, dynamic_cast<driver_clickhouse::Driver&>(*engine_).legacy());

  auto st = c.run(drv);
  // Compared before the version branch, so the text is checked even where the server then refuses
  // it. Order and every character count, including a trailing semicolon.
  EXPECT_EQ(rec.sent, c.texts);
  // Pairs compare the major number first: 18.16 is below 20.4 although 16 is greater than 4, while
  // 20.4 itself is not below and runs live.
  if (std::pair{major, minor} < std::pair{c.since_major, c.since_minor}) {
    // Success on an older server fails the test, as since_major and since_minor would then be too
    // high. It also guarantees that st holds an error for the message below.
    ASSERT_FALSE(st.has_value()) << c.name << " ran on " << version;
    GTEST_SKIP() << c.name << ": live case skipped on ClickHouse " << version << ", " << c.reason << " (from "
                 << c.since_major << "." << c.since_minor
                 << "); the server answers: " << st.error().what().substr(0, 160);
  }
  ASSERT_TRUE(st.has_value()) << st.error().what();
  // Read through engine_, so the check looks at the table itself and adds nothing to the recorded
  // texts.
  auto cols = engine_->GetQueryColumns(::tools::testing::test_ctx(), "select * from collection_1");
  ASSERT_TRUE(cols.has_value()) << cols.error().what();
  bool present = false;
  for (const auto& col : *cols) present = present || col.Name == c.column;
  EXPECT_EQ(present, c.column_present) << c.column;
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ChNewerStatements,
    ::testing::Values(
        NewerStatement{"RenameColumn",
                       [](EngineHandlersInterface& e) {
                         return e.RenameColumn(::tools::testing::test_ctx(), "collection_1", "col_0", "col_9");
                       },
                       {"ALTER TABLE `collection_1` RENAME COLUMN `col_0` TO `col_9`;"},
                       20,
                       4,
                       "col_9",
                       true,
                       "the server has no RENAME COLUMN"},
        NewerStatement{"DropColumn",
                       [](EngineHandlersInterface& e) {
                         return e.DropColumn(::tools::testing::test_ctx(), "collection_1", "col_1");
                       },
                       {"ALTER TABLE `collection_1` DROP COLUMN IF EXISTS `col_1`"},
                       19,
                       1,
                       "col_1",
                       false,
                       "the server has no DROP COLUMN IF EXISTS"},
        NewerStatement{
            "MinmaxIndex",
            [](EngineHandlersInterface& e) -> Status {
              auto created = e.CreateIndex(::tools::testing::test_ctx(), "collection_1", "col_0");
              auto dropped = e.DropIndex(::tools::testing::test_ctx(), "collection_1",
                                         "col_0");  // sent either way: both texts
              // The first failure wins: a refused ADD INDEX is reported even though DROP INDEX was
              // sent after it, and success needs both.
              return created ? dropped : created;
            },
            {"ALTER TABLE `collection_1` ADD INDEX `idx_collection_1_col_0` `col_0` TYPE minmax GRANULARITY 4",
             "ALTER TABLE `collection_1` DROP INDEX `idx_collection_1_col_0`"},
            20,
            1,
            "col_0",
            true,
            "the server has no data-skipping (minmax) indexes"}),
    [](const ::testing::TestParamInfo<NewerStatement>& i) { return i.param.name; });
