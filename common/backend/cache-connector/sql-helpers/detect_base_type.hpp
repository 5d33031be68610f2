#pragma once

// Classification of a type name (a database's type name, a client's value type name, or the type word of
// a dataset request) into a base type. Tests in order, on the lower-cased name: a number word, then a
// date word, then "bool" or the whole name "bit"; everything else is text.

#include <string_view>

#include "common/backend/cache-connector/common/column_type.hpp"

namespace cache_connector::sql_helpers {

common::ColumnType DetectBaseType(std::string_view name);

}  // namespace cache_connector::sql_helpers
