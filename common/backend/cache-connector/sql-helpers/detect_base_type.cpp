/*
 * Finds words inside a lower-cased type name and returns the base type of the first group that
 * matches.
 */
#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"

#include <array>
#include <string>

namespace cache_connector::sql_helpers {

common::ColumnType DetectBaseType(std::string_view name) {
  std::string n(name);
  // Only ASCII letters are lowered, so the result doesn't depend on the locale.
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  static constexpr std::array<std::string_view, 10> kNumber{"int",     "float",  "long",   "short", "decimal",
                                                            "numeric", "number", "double", "money", "real"};
  for (auto w : kNumber)
    if (has(w)) return common::ColumnType::Number;
  // A bare "time" matches nothing here and ends as text; "datetime" matches through "date".
  if (has("date") || has("time.time") || has("timestamp")) return common::ColumnType::DateTime;
  // "bit" must be the whole name, so "varbit" stays text.
  if (has("bool") || n == "bit") return common::ColumnType::Boolean;
  return common::ColumnType::Text;
}

}  // namespace cache_connector::sql_helpers
