/*
 * Checks the exact INSERT text built from a row of text, number, boolean, time and null values,
 * and two inputs that give an error instead of SQL.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/drivers/driver-questdb/questdb_builder.hpp"

using namespace cache_connector::drivers::driver_questdb;
using cache_connector::common::RowMap;
using cache_connector::common::TimeValue;

TEST(QuestDbBuilder, InsertText) {
  const QuestDbSqlBuilderHolder holder;
  RowMap row{{"id", "0b6f6c1e-3c1a-4f7e-9f51-0d3c2b7f9a10"},
             {"col_1", "o'neil \\ x"},
             {"col_2", 2.25},
             {"col_3", true},
             {"col_4", TimeValue{1704067200, 0}},
             {"col_5", nullptr}};
  // Columns follow key order, so "id" comes last though the row lists it first; 1704067200 seconds
  // is midnight UTC on 2024-01-01.
  EXPECT_EQ(
      *holder.BuildInsert("postgres", "collection_1", row),
      "INSERT INTO \"collection_1\" (\"col_1\",\"col_2\",\"col_3\",\"col_4\",\"col_5\",\"id\") VALUES ('o''neil \\ "
      "x',2.25,true,'2024-01-01 00:00:00',NULL,'0b6f6c1e-3c1a-4f7e-9f51-0d3c2b7f9a10')");
  EXPECT_EQ(holder.BuildInsert("questdb", "c", row).error().what(), "SQL Dialect not support");
  EXPECT_FALSE(holder.BuildInsert("postgres", "c", {{"x", std::numeric_limits<double>::infinity()}}).has_value());
}
