#include "common/backend/cache-connector/connections/connection.hpp"

#include <cmath>

namespace cache_connector::connections {

using tools::platform::fail;

Result<std::int64_t> ScanCount(const Rows& rows) {
  if (rows.empty() || rows.front().empty()) return fail("count query returned no row");
  if (rows.size() > 1) return fail("count query returned more than one row");
  const common::Value& v = rows.front().begin()->second;
  if (auto* i = v.get_if<std::int64_t>()) return *i;
  if (auto* d = v.get_if<double>()) return static_cast<std::int64_t>(std::llround(*d));
  if (auto* s = v.get_if<std::string>()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*s, &used);
      if (used == s->size()) return n;
    } catch (...) {}
  }
  return fail("count query returned no number");
}

Status CheckSingleStatement(std::string_view sql, bool backslash_escapes) {
  bool ended = false;  // a ';' was seen outside quotes and comments
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name: a doubled quote stays inside; with backslash escapes (MySQL and ClickHouse
      // texts) a backslash takes the next character with it.
      if (ended) return fail("only one SQL statement may be run at a time");
      for (++i; i < sql.size(); ++i) {
        if (backslash_escapes && sql[i] == '\\') {
          ++i;
          continue;
        }
        if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            ++i;
            continue;
          }
          break;
        }
      }
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '#') {  // MySQL line comment
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == ';') {
      ended = true;
      continue;
    }
    if (ended && c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail("only one SQL statement may be run at a time");
  }
  return {};
}

}  // namespace cache_connector::connections
