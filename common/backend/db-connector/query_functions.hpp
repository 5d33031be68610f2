#pragma once
// The four conditions the list endpoints share. Each takes a query and returns it with one more clause,
// or unchanged when it has nothing to add. Column keys are chosen by the calling code, never user input;
// values are always bound.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/db-connector/query.hpp"

namespace db_connector {

// ORDER BY field direction, when field is a plain column reference ("name", "t.name") and direction is
// empty, ASC or DESC (any case); otherwise, and for an empty field, ORDER BY create_date DESC.
Query OrderBy(const Query& query, std::string_view field, std::string_view direction);

// The ordering of a list whose column a request names: no field gives ORDER BY create_date DESC; otherwise
// the field must be one of the columns (the listed name enters the statement, never the request's text)
// and the direction empty, ASC or DESC (any case). Anything else is the validation error of the field
// order_by (key "oneof", condition the columns joined by blanks; 400), so a bad ordering never reaches
// the database as a failing statement.
tools::platform::Result<Query> OrderByColumn(const Query& query, std::string_view field, std::string_view direction,
                                             const std::vector<std::string_view>& columns);

// LOWER(key) LIKE '%value%' ESCAPE '\' with the value lower-cased and its \ % _ escaped; an empty value
// leaves the query unchanged.
Query ILikeByKey(const Query& query, std::string_view key, std::string_view value);

// key IN (values); an absent list leaves the query unchanged, an empty one matches nothing.
Query InByKey(const Query& query, std::string_view key, const std::optional<std::vector<db::Value>>& values);
template <class T>
Query InByKey(const Query& query, std::string_view key, const std::optional<std::vector<T>>& values) {
  if (!values) return query;
  return InByKey(query, key,
                 std::optional<std::vector<db::Value>>(std::vector<db::Value>(values->begin(), values->end())));
}
// A null pointer is an absent list.
template <class T>
Query InByKey(const Query& query, std::string_view key, const std::vector<T>* values) {
  if (!values) return query;
  return InByKey(query, key,
                 std::optional<std::vector<db::Value>>(std::vector<db::Value>(values->begin(), values->end())));
}

// One parenthesised condition: the search text (lower-cased, then escaped as in ILikeByKey) occurs in at
// least one of the keys. base is a fresh handle used only to build the group. An empty search text or key
// list leaves the query unchanged.
Query SearchByKeys(const Query& base, const Query& query, std::string_view search,
                   const std::vector<std::string>& keys);
// With an absent query (nullptr): nullopt.
std::optional<Query> SearchByKeys(const Query& base, const Query* query, std::string_view search,
                                  const std::vector<std::string>& keys);

// Unicode lower case, one code point at a time (invalid UTF-8 bytes become U+FFFD).
std::string to_lower(std::string_view s);
// \ -> \\, % -> \%, _ -> \_ (for LIKE ... ESCAPE '\').
std::string escape_like(std::string_view s);

}  // namespace db_connector
