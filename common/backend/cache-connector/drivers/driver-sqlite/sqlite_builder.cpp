/*
 * Gives filters and operands the forms in which SQLite can compare them with stored text.
 * MakeFilterExp rewrites the two case-insensitive patterns and leaves other actions to the base
 * class; PrepareValue runs the base conversion first, then passes the date-times in its result
 * through StoredDatetimeText.
 */
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::drivers::driver_sqlite {

std::string SqliteSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word,
                                            RuleFilter& item) const {
  const auto form = pattern_form(word);
  if (form != PatternForm::LikeI && form != PatternForm::NotLikeI)
    return AbstractSqlBuilder::MakeFilterExp(column, word, item);
  // An invalid value yields an empty expression, not an error.
  if (!IsValidValue(item.Value)) return "";
  const std::string x = common::IsValueDate(item.Value) ? CastToDate(column) : column;
  return form == PatternForm::LikeI ? "LOWER(" + x + ") LIKE LOWER(?)" : "LOWER(" + x + ") NOT LIKE LOWER(?)";
}

std::string StoredDatetimeText(const std::string& datetime) {
  if (!common::is_datetime_text(datetime)) return datetime;
  std::string out = datetime.substr(0, 19);  // yyyy-mm-ddThh:mm:ss
  out[10] = ' ';
  // Position 19 holds the dot, so the three digits start at 20. Trailing zeros go:
  // "2024-01-02T03:04:05.120Z" becomes "2024-01-02 03:04:05.12+00:00", and ".000" leaves no
  // fraction.
  std::string fraction = datetime.substr(20, 3);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out + "+00:00";
}

Value SqliteSqlBuilder::PrepareValue(const Value& v, const std::string& word) const {
  Value out = AbstractSqlBuilder::PrepareValue(v, word);
  if (const auto* d = out.get_if<common::Datetime>()) return Value{StoredDatetimeText(d->text)};
  if (const auto* list = out.get_if<common::DatetimeList>()) {
    common::TextList texts;
    for (const auto& d : *list) texts.push_back(StoredDatetimeText(d.text));
    return Value{std::move(texts)};
  }
  // A mixed list keeps its order and length; elements that are not date-times are copied
  // unchanged.
  if (const auto* list = out.get_if<common::ValueList>()) {
    common::ValueList values;
    for (const auto& e : *list) {
      const auto* d = e.get_if<common::Datetime>();
      values.push_back(d ? Value{StoredDatetimeText(d->text)} : e);
    }
    return Value{std::move(values)};
  }
  return out;
}

}  // namespace cache_connector::drivers::driver_sqlite
