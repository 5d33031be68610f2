#include "manager/plugins/analytics-source/dates.hpp"

#include <array>

#include <fmt/format.h>

namespace analytics_source {

namespace {

constexpr std::string_view kDirectives = "aAbBdHImMSyY";
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iprefix(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[i]) != lower(word[i])) return false;
  return true;
}

// The index of the name at the front of text (abbreviated: its first three letters), consuming it.
template <std::size_t N>
std::optional<int> name(std::string_view& text, const std::array<std::string_view, N>& names, bool abbreviated) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string_view w = abbreviated ? names[i].substr(0, 3) : names[i];
    if (iprefix(text, w)) {
      text.remove_prefix(w.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

std::optional<int> number(std::string_view& text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  text.remove_prefix(digits);
  return v;
}

int days_in(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

}  // namespace

DatePattern::DatePattern(std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && kDirectives.find(format[i + 1]) != std::string_view::npos) {
      items_.push_back({format[++i], 0});
      continue;
    }
    if (format[i] == ' ') break;  // the date part ends at the first blank
    items_.push_back({0, format[i]});
  }
}

std::optional<std::string> DatePattern::read(std::string_view text) const {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  for (const auto& it : items_) {
    std::optional<int> v;
    switch (it.directive) {
      case 0:
        if (text.empty() || text.front() != it.literal) return std::nullopt;
        text.remove_prefix(1);
        continue;
      case 'a':
      case 'A':
        if (!name(text, kDays, it.directive == 'a')) return std::nullopt;
        continue;
      case 'b':
      case 'B':
        v = name(text, kMonths, it.directive == 'b');
        if (!v) return std::nullopt;
        month = *v + 1;
        continue;
      case 'Y':
        v = number(text, 4);
        if (!v) return std::nullopt;
        year = *v;
        continue;
      case 'y':
        v = number(text, 2);
        if (!v) return std::nullopt;
        year = *v >= 69 ? 1900 + *v : 2000 + *v;
        continue;
      default: break;
    }
    v = number(text, 2);
    if (!v) return std::nullopt;
    switch (it.directive) {
      case 'd': day = *v; break;
      case 'm': month = *v; break;
      case 'H': hour = *v; break;
      case 'I':
        if (*v > 12) return std::nullopt;
        hour = *v;
        break;
      case 'M': minute = *v; break;
      case 'S': second = *v; break;
      default: return std::nullopt;
    }
  }
  if (!text.empty()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

std::string FormatDatetime(const DatePattern& pattern, const std::string& text) {
  if (text.find(' ') != std::string::npos) return text;
  auto out = pattern.read(text);
  return out ? *out : text;
}

}  // namespace analytics_source
