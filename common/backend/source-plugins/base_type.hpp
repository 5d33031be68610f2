#pragma once
// The base type of a column whose file names its field type in words (the xml and json layouts): the type
// lower-cased, then the first rule that matches decides: a number word, a date word, a boolean word, else text.

#include <string_view>

#include "common/backend/cache-connector/common/column_type.hpp"

namespace source_plugins {

cache_connector::common::ColumnType BaseTypeOfFieldType(std::string_view field_type);

}  // namespace source_plugins
