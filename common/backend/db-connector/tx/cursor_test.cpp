#include "common/backend/db-connector/tx/cursor.hpp"

#include <gtest/gtest.h>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace db_connector::tx {
namespace {

Result<std::int64_t> sum_all(const ::tools::platform::Ctx& ctx, const DB& db, std::int64_t n) {
  auto cur = KV_TRY(RowCursor::Open(ctx, db, "SELECT g FROM generate_series(1, ?::int) g", {n}, 1000));
  std::int64_t sum = 0;
  while (const ::tools::db::Row* row = KV_TRY(cur->Next())) sum += KV_TRY((*row)[0].as_int64());
  KV_CHECK(cur->Close());
  return sum;
}

TEST(RowCursor, PagesOnTheBaseHandleAndInATransaction) {
  ::tools::testing::PgDatabase pg;
  auto pool = pg.pool();
  auto ctx = ::tools::testing::test_ctx();
  // Page boundaries: none, one short page, exactly one page, several pages.
  for (std::int64_t n : {0, 1, 1000, 2500}) {
    auto base = sum_all(ctx, DB::from_pool(pool), n);
    ASSERT_TRUE(base) << n << ": " << base.error().what();
    EXPECT_EQ(*base, n * (n + 1) / 2) << n;
  }
  auto inj = NewDBInjector(pool);
  std::int64_t in_tx = 0;
  ASSERT_TRUE(inj->Transaction(ctx, [&](const Ctx& tx) -> Status {
    in_tx = KV_TRY(sum_all(tx, TxFromContext(tx), 1500));
    // The transaction goes on after the cursor is closed.
    KV_CHECK(TxFromContext(tx).exec(tx, "CREATE TABLE after_cursor (x int)"));
    return {};
  }));
  EXPECT_EQ(in_tx, 1500 * 1501 / 2);
  EXPECT_TRUE(pool->query(ctx, "SELECT * FROM after_cursor"));

  // The base handle's read is read-only; a failing statement fails Open and gives the connection back.
  auto write = RowCursor::Open(ctx, DB::from_pool(pool), "INSERT INTO after_cursor VALUES (1) RETURNING x");
  EXPECT_FALSE(write);
  EXPECT_FALSE(RowCursor::Open(ctx, DB::from_pool(pool), "SELECT * FROM no_such_table"));
  {
    auto cur = RowCursor::Open(ctx, DB::from_pool(pool), "SELECT 1");
    ASSERT_TRUE(cur);
  }  // closed by its destructor
  EXPECT_EQ(pool->open_count(), pool->idle_count());
  EXPECT_FALSE(RowCursor::Open(ctx, DB(), "SELECT 1"));
}

}  // namespace
}  // namespace db_connector::tx
