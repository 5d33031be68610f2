/*
 * Checks ExportResults on results built by hand, and Export against a migrated PostgreSQL database
 * with a recording exporter in place of the CSV one. The conversion test renders values through
 * the export's own ValueText and AppendField, so it compares finished CSV text and not
 * intermediate values. The DataExport fixture gives each test its own database, and stored() reads
 * the record table back to compare it with what the recording exporter was handed.
 */
#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/tools/export/csv.hpp"
#include "manager/backend/internal/tools/export/export.hpp"

namespace manager::internal::use_cases::data_use_case {
namespace {

namespace cc = ::cache_connector::common;
using services::dataset_service::ReturnScheme;

// Records what it was handed; refuses when told to.
class RecordingExporter final : public CsvExporter {
 public:
  struct Call {
    std::uint64_t user;
    Results results;
    models::Storage record;
  };
  Status Start(std::uint64_t user, Results results, models::Storage record) override {
    // The tests read calls and set refuse without this lock; that holds because Export calls Start
    // on the test's own thread.
    std::lock_guard lock(mu);
    if (refuse) return ::tools::platform::fail("executor csv-export is full");
    calls.push_back({user, std::move(results), std::move(record)});
    return {};
  }
  std::mutex mu;
  bool refuse = false;
  std::vector<Call> calls;
};

models::Column column(std::uint64_t id, std::string name, std::int64_t base_type) {
  models::Column c;
  c.Base.Id = id;
  c.Name = std::move(name);
  c.Order = static_cast<std::int64_t>(id);
  c.BaseType = static_cast<decltype(c.BaseType)>(base_type);
  return c;
}

// Each base type, NULL, quotes and line breaks: the CSV field the export writes for a cache value.
TEST(ExportResults, CacheRowsBecomeTheExportsRows) {
  // field is the text after quoting: a comma, a quote or a line break puts the value in quotes and
  // doubles the quotes inside, an empty string stays bare, and null is written as <nil>.
  struct Case {
    cc::Value v;
    const char* field;
  };
  const cc::TimeValue at{1682936430, 250000000};  // 2023-05-01 10:20:30.25 UTC
  // clang-format off
  const Case cases[] = {
      {cc::Value("north"), "north"},
      {cc::Value("it's \"quoted\""), "\"it's \"\"quoted\"\"\""},
      {cc::Value("line\nbreak"), "\"line\nbreak\""},
      {cc::Value("cr\r\nlf"), "\"cr\r\nlf\""},
      {cc::Value("a,b"), "\"a,b\""},
      {cc::Value(""), ""},
      {cc::Value(std::int64_t{-42}), "-42"},
      {cc::Value(1e6), "1e+06"},
      {cc::Value(123456.5), "123456.5"},
      {cc::Value(true), "true"},
      {cc::Value(false), "false"},
      {cc::Value(at), "2023-05-01 10:20:30.25 +0000 UTC"},
      {cc::Value(cc::Datetime{"2023-05-01T10:20:30.000Z"}), "2023-05-01T10:20:30.000Z"},
      {cc::Value(cc::Date{"2023-05-01"}), "2023-05-01"},
      {cc::Value(nullptr), "<nil>"},
  };
  // clang-format on
  Results results;
  ReturnScheme& ok = results["ok"];
  ok.dataset = models::Dataset{};
  ok.dataset->Columns = {column(5, "v", 0)};
  ok.columns = {{"1", "values", column(5, "v", 0)}};
  // "id" has no entry in ok.columns; it is there to show that the conversion keeps row keys that
  // no column describes.
  for (const auto& c : cases) ok.rows.push_back({{"1", c.v}, {"id", cc::Value("row")}});
  // A failed option keeps its dataset and rows in the query's result; the export gets neither.
  ReturnScheme& failed = results["failed"];
  // Copying ok first makes the error the sole difference between the two entries, so the empty
  // export below can only come from the error.
  failed = ok;
  failed.error = ::tools::platform::Error("sort by calculation column not allowed");

  auto out = ExportResults(results);
  // Both keys are still there: a failed option loses its content, not its entry.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out.at("failed").dataset);
  EXPECT_TRUE(out.at("failed").rows.empty());
  const auto& e = out.at("ok");
  ASSERT_TRUE(e.dataset);
  EXPECT_EQ(e.dataset->Columns.size(), 1u);
  ASSERT_EQ(e.columns.size(), 1u);
  EXPECT_EQ(e.columns[0].key, "1");
  EXPECT_EQ(e.columns[0].block_key, "values");
  EXPECT_EQ(e.columns[0].column.Base.Id, 5u);
  ASSERT_EQ(e.rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(e.rows[i].size(), 2u);
    std::string field;
    // AppendField adds to the string it gets, so each case starts with an empty one.
    tools::export_::AppendField(field, tools::export_::ValueText(e.rows[i].at("1")));
    EXPECT_EQ(field, cases[i].field) << cases[i].v.debug_string();
  }
  EXPECT_EQ(tools::export_::ValueText(e.rows[0].at("id")), "row");
}

// A pivot option's cross table: each line's cells in the numeric order of their keys ("10" after "2").
TEST(ExportResults, APivotOptionExportsItsCrossTable) {
  Results results;
  ReturnScheme& p = results["pivot"];
  p.dataset = models::Dataset{};
  p.rows = {{{"1", cc::Value("north")}, {"2", cc::Value(15.0)}}};  // the grouped rows the cross table came from
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, and "10" goes in third, where a text sort would also put
  // it. Only a numeric sort gives the order expected below.
  for (int i : {0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9}) line[std::to_string(i)] = {{"label", "c" + std::to_string(i)}};
  // The second line has a single cell, which shows that lines keep their own lengths and are not
  // padded to the widest.
  p.pivot_rows = nlohmann::ordered_json::array({line, {{"0", {{"label", "only"}}}}});
  auto out = ExportResults(results);
  const auto& e = out.at("pivot");
  ASSERT_TRUE(e.table);
  ASSERT_EQ(e.table->size(), 2u);
  EXPECT_EQ(e.table->at(0),
            (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}));
  EXPECT_EQ(e.table->at(1), std::vector<std::string>{"only"});
}

class DataExport : public ::testing::Test {
 protected:
  // conn_ is the test's own connection, used for the schema and for reading back, while the
  // repository works through the pool.
  void SetUp() override {
    conn_ = pg_.connect();
    ASSERT_TRUE(migrations::migrate_fresh(*conn_));
    uc_ = NewUseCase(repository::storage_repo::NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool())), csv_);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> stored() {
    auto rows = conn_->query(::tools::testing::test_ctx(), "SELECT id, status FROM storage ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().what();
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& r : rows->rows) out.emplace_back(*r.get<std::int64_t>("id"), *r.get<std::int64_t>("status"));
    return out;
  }
  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so the connection and the use case are gone before the database is.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  // Created with the fixture and not in SetUp, so it is already there when NewUseCase checks its
  // dependencies.
  std::shared_ptr<RecordingExporter> csv_ = std::make_shared<RecordingExporter>();
  std::shared_ptr<Interface> uc_;
};

TEST_F(DataExport, StoresARecordAndHandsCsvTheWholeResultMapForItsUser) {
  ::app_types::type_module::UserAccessInfo user;
  user.user_id = 17;
  const auto ctx = UserContext::New(
      ::tools::testing::test_ctx(),
      {::tools::user_context::WithUserInfo(std::make_shared<const ::app_types::type_module::UserAccessInfo>(user))});
  Results results;
  results["ok"].total = 3;
  // The use case hands failed options on unfiltered; dropping their content is left to
  // ExportResults.
  results["failed"].error = ::tools::platform::Error("dataset_service service runQuery Wait failed");

  // "xlsx" stores a record and starts nothing, which is why two rows are expected further down for
  // a single call.
  ASSERT_TRUE(uc_->Export(ctx, results, "xlsx"));
  EXPECT_TRUE(csv_->calls.empty());
  ASSERT_TRUE(uc_->Export(ctx, results, "csv"));
  ASSERT_EQ(csv_->calls.size(), 1u);
  const auto& call = csv_->calls[0];
  EXPECT_EQ(call.user, 17u);
  EXPECT_EQ(call.results.size(), 2u);
  EXPECT_TRUE(call.results.at("failed").error);
  EXPECT_EQ(call.results.at("ok").total, 3);

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  // Rows come in id order, so rows[0] belongs to "xlsx" and rows[1] to "csv". The record handed
  // over must carry the id of the second.
  EXPECT_EQ(static_cast<std::uint64_t>(rows[1].first), call.record.Id);
  EXPECT_EQ(rows[1].second, 0);
  EXPECT_EQ(call.record.Status, 0);
  EXPECT_TRUE(call.record.CreateDate.time_point());
}

TEST_F(DataExport, AnExportThatCannotStartFailsTheRequest) {
  // No user is set here, so the exporter is asked on behalf of user id 0.
  const auto ctx = UserContext::New(::tools::testing::test_ctx());
  csv_->refuse = true;
  auto st = uc_->Export(ctx, {}, "csv");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("data_use_case useCase Export ToCSV failed: executor csv-export is full"),
            std::string::npos)
      << st.error().what();
  // The record is written before the exporter is asked, so the refusal doesn't take it back.
  ASSERT_EQ(stored().size(), 1u);  // the record stays, at status 0
  EXPECT_EQ(stored()[0].second, 0);

  // A record that cannot be stored starts nothing.
  csv_->refuse = false;
  // Without the table Create fails. The drop has to follow the stored() checks, which read the
  // same table.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DROP TABLE storage"));
  auto gone = uc_->Export(ctx, {}, "csv");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().what().find("data_use_case useCase Export Create failed"), std::string::npos);
  // Covers both requests: the refused one returned before it was recorded, and the second never
  // got as far as Start.
  EXPECT_TRUE(csv_->calls.empty());
}

}  // namespace
}  // namespace manager::internal::use_cases::data_use_case
