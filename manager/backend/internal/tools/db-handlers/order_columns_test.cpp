/*
 * Pins both ORDER BY clauses and the exact match on the name: other case or a trailing blank falls
 * back to position order.
 */
#include <gtest/gtest.h>

#include "manager/backend/internal/tools/db-handlers/order_columns.hpp"

namespace manager::internal::tools::db_handlers {
namespace {

TEST(OrderColumns, OnlyBaseTypeSelectsTheBaseTypeOrdering) {
  EXPECT_EQ(OrderColumns("base_type"), "\"column\".base_type ASC, \"column\".\"order\" ASC");
  for (const char* name : {"default", "", "BASE_TYPE", "base_type ", "order"})
    EXPECT_EQ(OrderColumns(name), "\"column\".\"order\" ASC") << name;
}

}  // namespace
}  // namespace manager::internal::tools::db_handlers
