/*
 * Looks up the cells of a result row by column name and turns a missing column into an error, with
 * Row::at building on Row::find.
 */
#include "common/backend/tools/db/result.hpp"

#include <strings.h>

namespace tools::db {

const Columns& Row::columns() const {
  // Gives a row without columns an empty list that outlives the call, so the returned reference
  // stays valid.
  static const Columns none;
  return columns_ ? *columns_ : none;
}

const Value* Row::find(std::string_view column) const {
  if (!columns_) return nullptr;
  const Columns& cs = *columns_;
  for (size_t i = 0; i < cs.size() && i < values_.size(); ++i)
    if (cs[i].name == column) return &values_[i];
  // Tried only after the exact pass, so with columns id and ID a search for ID gets the second.
  for (size_t i = 0; i < cs.size() && i < values_.size(); ++i)
    if (cs[i].name.size() == column.size() && strncasecmp(cs[i].name.data(), column.data(), column.size()) == 0)
      return &values_[i];
  return nullptr;
}

Result<Value> Row::at(std::string_view column) const {
  if (const Value* v = find(column)) return *v;
  return platform::fail(missing(column));
}

std::string Row::missing(std::string_view column) { return "db result has no column " + std::string(column); }

int QueryResult::column_index(std::string_view name) const {
  for (size_t i = 0; i < columns->size(); ++i)
    if ((*columns)[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace tools::db
