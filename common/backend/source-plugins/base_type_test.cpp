#include "common/backend/source-plugins/base_type.hpp"

#include <gtest/gtest.h>

namespace source_plugins {
namespace {

using cache_connector::common::ColumnType;

TEST(BaseTypeOfFieldType, WordsInOrder) {
  struct Case {
    const char* type;
    ColumnType want;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {"BIGINT", ColumnType::Number}, {"Point", ColumnType::Number},  // "int"
           {"DateTime", ColumnType::DateTime}, {"TIMESTAMP", ColumnType::DateTime},
           {"bit", ColumnType::Boolean}, {"BOOLEAN", ColumnType::Boolean},
           {"text", ColumnType::Text}, {"uuid", ColumnType::Text}, {"", ColumnType::Text},
           {"tinyint(1)", ColumnType::Number},  // number words are tested first
           {"serial date", ColumnType::Number}, {"Money", ColumnType::Number},
       }) {
    // clang-format on
    EXPECT_EQ(BaseTypeOfFieldType(c.type), c.want) << c.type;
  }
}

}  // namespace
}  // namespace source_plugins
