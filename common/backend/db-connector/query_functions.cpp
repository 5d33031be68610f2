/*
 * Adds sorting, substring search and list filters to a Query. Names and directions cannot be bound
 * as parameters, so the ordering functions check them before joining them into the SQL text. The
 * key arguments of the filters go in as given and must come from the calling code, while the
 * searched values are bound. An absent filter gives back the query unchanged.
 */
#include "common/backend/db-connector/query_functions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace db_connector {

namespace {

bool ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Accepts name or table.name. a.b.c fails because the part after the first dot still holds a dot,
// and .a fails on the empty part.
bool plain_column(std::string_view f) {
  size_t dot = f.find('.');
  if (dot == std::string_view::npos) return ident(f);
  return ident(f.substr(0, dot)) && ident(f.substr(dot + 1));
}

bool direction_ok(std::string_view d) {
  if (d.empty()) return true;
  if (d.size() != 3 && d.size() != 4) return false;
  std::string u;
  for (char c : d) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u == "ASC" || u == "DESC";
}

Query like(const Query& q, std::string_view key, const std::string& pattern_body, bool or_join) {
  std::string cond = "LOWER(" + std::string(key) + ") LIKE ? ESCAPE ?";
  // The escape character is bound too, because a backslash inside a SQL literal is read
  // differently by MySQL and PostgreSQL.
  std::vector<Arg> args{db::Value("%" + pattern_body + "%"), db::Value("\\")};
  return or_join ? q.or_where(std::move(cond), std::move(args)) : q.where(std::move(cond), std::move(args));
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    if (p[i] < 0x80) {
      out += static_cast<char>(std::tolower(p[i]));
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A malformed sequence becomes U+FFFD, so the result is valid UTF-8 whatever the input.
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, c, err);
    (void)err;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

std::string escape_like(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Query OrderBy(const Query& query, std::string_view field, std::string_view direction) {
  // A bad direction drops a valid field as well: the whole order falls back.
  if (field.empty() || !plain_column(field) || !direction_ok(direction)) return query.order("create_date DESC");
  std::string item(field);
  if (!direction.empty()) {
    item += ' ';
    item += direction;
  }
  return query.order(std::move(item));
}

tools::platform::Result<Query> OrderByColumn(const Query& query, std::string_view field, std::string_view direction,
                                             const std::vector<std::string_view>& columns) {
  namespace se = tools::server_errors;
  // An empty field returns before the direction is looked at, so a bad direction is not reported
  // here.
  if (field.empty()) return query.order("create_date DESC");
  auto listed = std::find(columns.begin(), columns.end(), field);
  if (listed == columns.end() || !direction_ok(direction)) {
    std::string allowed;
    for (auto c : columns) {
      if (!allowed.empty()) allowed += ' ';
      allowed += c;
    }
    // When both are wrong, only the column is reported.
    const bool column_bad = listed == columns.end();
    const std::string name = column_bad ? "order_by" : "order_direction";
    auto e = se::ValidationError(
        {{name, se::ValidationErrorField{name, "oneof", column_bad ? allowed : std::string("ASC DESC")}}});
    e.Message = "validation error";
    return tools::platform::fail_with(std::move(e));
  }
  std::string item(*listed);
  if (!direction.empty()) {
    item += ' ';
    item += direction;
  }
  return query.order(std::move(item));
}

Query ILikeByKey(const Query& query, std::string_view key, std::string_view value) {
  std::string escaped = escape_like(value);
  // An empty search would give %%, which still leaves out rows with a null column, so no condition
  // is added.
  if (escaped.empty()) return query;
  return like(query, key, to_lower(escaped), false);
}

Query InByKey(const Query& query, std::string_view key, const std::optional<std::vector<db::Value>>& values) {
  // No list means no filter, while an empty list matches no row.
  if (!values) return query;
  return query.where_in(std::string(key), *values);
}

Query SearchByKeys(const Query& base, const Query& query, std::string_view search,
                   const std::vector<std::string>& keys) {
  if (search.empty()) return query;
  std::string text = escape_like(to_lower(search));
  if (keys.empty()) return query;
  // For the keys name and description the group is name LIKE OR description LIKE, joined by AND to
  // the query below. Conditions already on base land inside the group, ahead of the first key.
  Query group = like(base, keys[0], text, false);
  for (size_t i = 1; i < keys.size(); ++i) group = like(group, keys[i], text, true);
  return query.where(group);
}

std::optional<Query> SearchByKeys(const Query& base, const Query* query, std::string_view search,
                                  const std::vector<std::string>& keys) {
  if (!query) return std::nullopt;
  return SearchByKeys(base, *query, search, keys);
}

}  // namespace db_connector
