/*
 * Overrides two steps of the shared SQL builder for MySQL: pattern filters become LIKE conditions
 * with one bound placeholder, and join types map to the three join keywords emitted here.
 */
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_builder.hpp"

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::drivers::driver_mysql {

std::string MySqlSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const {
  const auto form = pattern_form(word);
  if (form == PatternForm::None) return AbstractSqlBuilder::MakeFilterExp(column, word, item);
  if (!IsValidValue(item.Value)) return "";
  // A value that reads as a date turns the column into a date first, so LIKE_I with 2024-01-01
  // matches against CAST(column AS DATE), not the full date and time.
  const std::string x = common::IsValueDate(item.Value) ? CastToDate(column) : column;
  switch (form) {
    case PatternForm::Like: return x + " LIKE BINARY ?";
    case PatternForm::NotLike: return x + " NOT LIKE BINARY ?";
    case PatternForm::LikeI: return "LOWER(" + x + ") LIKE LOWER(?)";
    case PatternForm::NotLikeI: return "LOWER(" + x + ") NOT LIKE LOWER(?)";
    case PatternForm::None: break;
  }
  return "";
}

std::string MySqlSqlBuilder::GetJoinStatement(std::string_view join_type) const {
  const auto w = to_upper(join_type);
  if (w == "INNER") return "INNER JOIN";
  if (w == "RIGHT OUTER") return "RIGHT OUTER JOIN";
  return "LEFT JOIN";
}

}  // namespace cache_connector::drivers::driver_mysql
