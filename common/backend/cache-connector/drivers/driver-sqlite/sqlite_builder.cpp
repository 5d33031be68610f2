#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::drivers::driver_sqlite {

std::string SqliteSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word,
                                            RuleFilter& item) const {
  const auto form = pattern_form(word);
  if (form != PatternForm::LikeI && form != PatternForm::NotLikeI)
    return AbstractSqlBuilder::MakeFilterExp(column, word, item);
  if (!IsValidValue(item.Value)) return "";
  const std::string x = common::IsValueDate(item.Value) ? CastToDate(column) : column;
  return form == PatternForm::LikeI ? "LOWER(" + x + ") LIKE LOWER(?)" : "LOWER(" + x + ") NOT LIKE LOWER(?)";
}

}  // namespace cache_connector::drivers::driver_sqlite
