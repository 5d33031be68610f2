#pragma once

// Small functions of the query model: column lists as SQL text, date detection of filter operands and
// the generic reordering of column lists by moves.

#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::common {

// Names joined by ", ", unquoted.
std::string GetStringColumns(const std::vector<Column>& columns);

// yyyy-mm-dd naming a real calendar day, nothing before or after.
bool is_date_text(std::string_view s);
// yyyy-mm-ddThh:mm:ss.fffZ (exactly three fraction digits; the date must be a real day).
bool is_datetime_text(std::string_view s);

// A Date (any content), a date text, or a non-empty list of texts that are all dates.
bool IsValueDate(const Value& v);
// A plain text (not a Datetime) in the Datetime form.
bool IsValueDatetime(const Value& v);

// Reorders a list by moves [from, to] applied in order; "bad permutation list" for an invalid move.
template <class T>
tools::platform::Result<std::vector<T>> PermutedColumns(const std::vector<T>& columns,
                                                        const std::vector<std::vector<int>>& permutation) {
  if (permutation.empty()) return columns;
  std::vector<T> out = columns;
  const auto n = static_cast<long long>(out.size());
  for (const auto& move : permutation) {
    if (move.size() != 2) return tools::platform::fail("bad permutation list");
    const long long from = move[0], to = move[1];
    if (from < 0 || from >= n || to < 0 || to >= n || from == to) return tools::platform::fail("bad permutation list");
    T item = std::move(out[static_cast<std::size_t>(from)]);
    out.erase(out.begin() + from);
    out.insert(out.begin() + to, std::move(item));
  }
  return out;
}

}  // namespace cache_connector::common
