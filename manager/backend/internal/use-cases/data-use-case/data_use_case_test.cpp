#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::use_cases::data_use_case {
namespace {

using services::dataset_service::ReturnScheme;

TEST(DataExport, StoresARecordAndHandsCsvTheWholeResultMap) {
  ::tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  ASSERT_TRUE(migrations::migrate_fresh(*conn));
  auto csv = std::make_shared<RecordingCsvExporter>();
  auto uc = NewUseCase(::db_connector::tx::NewDBExtractor(pg.pool()), csv);
  const auto ctx = UserContext::New(::tools::testing::test_ctx());

  Results results;
  results["ok"].total = 3;
  results["failed"].error = ::tools::platform::Error("dataset_service service runQuery Wait failed");

  ASSERT_TRUE(uc->Export(ctx, results, "xlsx"));
  EXPECT_TRUE(csv->calls().empty());
  ASSERT_TRUE(uc->Export(ctx, results, "csv"));
  auto calls = csv->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].results.size(), 2u);
  EXPECT_TRUE(calls[0].results.at("failed").error);
  EXPECT_EQ(calls[0].results.at("ok").total, 3);

  auto rows = conn->query(::tools::testing::test_ctx(), "SELECT id, status FROM storage ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(*rows->rows[1].get<std::int64_t>("id")), calls[0].record.Id);
  EXPECT_EQ(*rows->rows[1].get<std::int64_t>("status"), 0);
  EXPECT_EQ(calls[0].record.Status, 0);
}

}  // namespace
}  // namespace manager::internal::use_cases::data_use_case
