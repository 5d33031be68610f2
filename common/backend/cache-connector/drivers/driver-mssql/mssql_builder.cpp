/*
 * Renders pattern filters for SQL Server and supplies the layout for median joins. MakeFilterExp
 * handles the pattern words itself and leaves other comparisons to AbstractSqlBuilder, while
 * joinMedian passes join_median the same format string the builder's constructor gives its base.
 */
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_builder.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::drivers::driver_mssql {

using tools::platform::fail;

std::string MsSqlSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const {
  const auto form = pattern_form(word);
  if (form == PatternForm::None) return AbstractSqlBuilder::MakeFilterExp(column, word, item);
  if (!IsValidValue(item.Value)) return "";
  // A date value is matched against the column cast to a date, in all four pattern forms.
  const std::string x = common::IsValueDate(item.Value) ? CastToDate(column) : column;
  switch (form) {
    case PatternForm::Like: return fmt::format("{}COLLATE {} LIKE ?", x, kCaseSensitiveCollation);
    case PatternForm::NotLike: return fmt::format("{}COLLATE {} NOT LIKE ?", x, kCaseSensitiveCollation);
    case PatternForm::LikeI: return "LOWER(" + x + ") LIKE LOWER(?)";
    case PatternForm::NotLikeI: return "LOWER(" + x + ") NOT LIKE LOWER(?)";
    // Already returned above, so this case is not reached.
    case PatternForm::None: break;
  }
  return "";
}

Result<std::string> joinMedian(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                               const std::string& path) {
  return join_median(stmt, rule, column, fun, path, kMedianJoinFormat);
}

}  // namespace cache_connector::drivers::driver_mssql
