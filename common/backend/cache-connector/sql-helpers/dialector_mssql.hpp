#pragma once

// The SQL Server dialect's identifier quoting: a name already in double quotes comes out unchanged, a
// dotted path is quoted part by part and a double quote inside a part is doubled.

#include <string>
#include <string_view>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"

namespace cache_connector::sql_helpers {

struct DialectorMSSql {
  static constexpr std::string_view Name() { return "sqlserver"; }
  static void QuoteTo(std::string& out, std::string_view name) { abstract_sql_builder::QuoteToMsSql(out, name); }
  static std::string Quote(std::string_view name) {
    std::string s;
    QuoteTo(s, name);
    return s;
  }
};

}  // namespace cache_connector::sql_helpers
