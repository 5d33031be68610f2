#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::common {

std::string GetStringColumns(const std::vector<Column>& columns) {
  std::string s;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) s += ", ";
    s += columns[i].Name;
  }
  return s;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool real_day(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

bool date_prefix(std::string_view s) {
  int y, m, d;
  return s.size() >= 10 && s[4] == '-' && s[7] == '-' && digits(s, 0, 4, y) && digits(s, 5, 2, m) &&
         digits(s, 8, 2, d) && real_day(y, m, d);
}

}  // namespace

bool is_date_text(std::string_view s) { return s.size() == 10 && date_prefix(s); }

bool is_datetime_text(std::string_view s) {
  // 2024-01-31T23:59:59.000Z
  if (s.size() != 24 || !date_prefix(s)) return false;
  int h, mi, se, f;
  return s[10] == 'T' && s[13] == ':' && s[16] == ':' && s[19] == '.' && s[23] == 'Z' && digits(s, 11, 2, h) &&
         digits(s, 14, 2, mi) && digits(s, 17, 2, se) && digits(s, 20, 3, f) && h <= 23 && mi <= 59 && se <= 59;
}

bool IsValueDate(const Value& v) {
  if (v.is<Date>()) return true;
  if (auto* s = v.get_if<std::string>()) return is_date_text(*s);
  if (auto* l = v.get_if<TextList>()) {
    if (l->empty()) return false;
    for (auto& s : *l)
      if (!is_date_text(s)) return false;
    return true;
  }
  return false;
}

bool IsValueDatetime(const Value& v) {
  auto* s = v.get_if<std::string>();
  return s != nullptr && is_datetime_text(*s);
}

}  // namespace cache_connector::common
