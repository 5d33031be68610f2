#pragma once
// The server's date-time format (strftime-like directives) read as a date pattern: %a %A %b %B (English
// names), %d %H %I %m %M %S %y (two digits) and %Y (four digits); every other character stands for itself.
// A cell is read in UTC with the part of the pattern before its first blank.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analytics_source {

class DatePattern {
 public:
  DatePattern() = default;
  explicit DatePattern(std::string_view format);
  // "YYYY-MM-DD hh:mm:ss" of a text the pattern reads, nullopt otherwise.
  std::optional<std::string> read(std::string_view text) const;
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    char directive = 0;  // 0: the literal
    char literal = 0;
  };
  std::vector<Item> items_;
};

// A date cell's text: unchanged when it holds a blank or the pattern does not read it, else reformatted.
std::string FormatDatetime(const DatePattern& pattern, const std::string& text);

}  // namespace analytics_source
