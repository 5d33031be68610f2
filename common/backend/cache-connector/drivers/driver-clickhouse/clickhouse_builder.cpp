#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_builder.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::drivers::driver_clickhouse {

using common::Datetime;
using common::DatetimeList;
using common::TextList;

bool isValueDateTimeArray(const Value& v) {
  if (v.is<DatetimeList>()) return true;
  if (auto* l = v.get_if<TextList>()) {
    if (l->empty()) return false;
    for (const auto& s : *l)
      if (!common::is_datetime_text(s)) return false;
    return true;
  }
  return false;
}

namespace {

bool is_single_datetime(const Value& v) { return v.is<Datetime>() || common::IsValueDatetime(v); }

// n comparisons "c op p" joined by OR (IN) or AND (NIN), in parentheses; "" for n = 0.
std::string datetime_chain(const std::string& c, const char* op, const std::string& p, std::size_t n, bool any) {
  if (n == 0) return "";
  std::string s = "(";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += any ? " OR " : " AND ";
    s += fmt::format("{} {} {}", c, op, p);
  }
  return s + ")";
}

}  // namespace

std::string ChSqlBuilder::CastToDate(const std::string& expr) const {
  return fmt::format("CAST({} AS Nullable(DATE))", expr);
}

std::string ChSqlBuilder::CastToDatetime(const std::string& expr) const {
  if (legacy_datetime_) return fmt::format("parseDateTimeBestEffort({})", expr);
  return AbstractSqlBuilder::CastToDatetime(expr);
}

Value ChSqlBuilder::ValueIsBool(bool b) const { return Value{b ? 1 : 0}; }

Result<std::string> ChSqlBuilder::CreateFunExp(const Statement& stmt, std::string_view fun,
                                               const std::string& expr) const {
  if (fun == "MEDIAN") return "quantile(" + expr + ")";
  return AbstractSqlBuilder::CreateFunExp(stmt, fun, expr);
}

std::string ChSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const {
  const Value& v = item.Value;
  const std::string c = common::IsValueDate(v) ? CastToDate(column) : column;
  const bool single = is_single_datetime(v);
  const bool list = isValueDateTimeArray(v);
  const std::string p = single || list ? CastToDatetime("?") : "?";
  const std::size_t n = single ? 1 : list ? v.list_size() : 0;
  if (word == "IN") return single || list ? datetime_chain(c, "=", p, n, true) : MakeInExpr(item.Value, c);
  if (word == "NIN") return single || list ? datetime_chain(c, "!=", p, n, false) : MakeNinExpr(item.Value, c);
  // A date-time list under any other action would need one value per element for one placeholder:
  // such a filter has no condition (and is refused).
  if (list) return "";
  if (word == "EQ") return v.is_null() ? c + " is " + p : IsValidValue(v) ? c + " = " + p : "";
  if (word == "NEQ") return v.is_null() ? c + " is not " + p : IsValidValue(v) ? c + " != " + p : "";
  if (!IsValidValue(v)) return "";
  if (word == "GT") return c + " > " + p;
  if (word == "LT") return c + " < " + p;
  if (word == "GTE") return c + " >= " + p;
  if (word == "LTE") return c + " <= " + p;
  switch (pattern_form(word)) {
    case PatternForm::Like: return c + " LIKE ?";
    case PatternForm::NotLike: return c + " NOT LIKE ?";
    case PatternForm::LikeI: return "LOWER(" + c + ") LIKE LOWER(?)";
    case PatternForm::NotLikeI: return "LOWER(" + c + ") NOT LIKE LOWER(?)";
    case PatternForm::None: break;
  }
  return "";
}

Result<SqlPart> ChSqlBuilder::MakeFilterDeep(const Statement& stmt, const std::string& path,
                                             const std::vector<RuleFilter>& items) const {
  return filter_walk(stmt, path, items,
                     [this](const RuleFilter& leaf, const std::string& word, const std::string& cond) {
                       std::vector<Value> args;
                       if (isValueDateTimeArray(leaf.Value)) {
                         for (const auto& e : leaf.Value.elements())
                           args.push_back(PrepareValue(Value{e.text()}, word));
                       } else if (count_marks(cond, true) > 0) {
                         args.push_back(PrepareValue(leaf.Value, word));  // a null fills the placeholder of "is ?"
                       }
                       return args;
                     });
}

}  // namespace cache_connector::drivers::driver_clickhouse
