#pragma once
// Text lines: time, level and (when not empty) message under their keys, then every field in byte order
// of the keys, as key=value separated by blanks, with a line feed. Values that hold any character other
// than letters, digits and - . / @ ^ _ + are double-quoted with backslash escapes; empty values stay bare.
// A field named like a fixed key is written as "fields.<key>".

#include <chrono>
#include <string>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging {

struct FieldMap {
  std::string time = "time";
  std::string level = "level";
  std::string msg = "msg";

  // True when a field is named like one of the fixed keys.
  bool clashes(const Fields& data) const { return data.count(time) || data.count(level) || data.count(msg); }
  // Moves the fields named like a fixed key to "fields.<key>".
  void move_clashes(Fields& data) const;
};

class TextFormatter : public Formatter {
 public:
  // strftime-like layout for the time (default RFC 3339 with the local offset, "%Y-%m-%dT%H:%M:%S%Ez").
  // Supported: %Y %m %d %H %M %S, %z (+hhmm), %Ez (+hh:mm, "Z" for UTC), %f (milliseconds), %%.
  std::string timestamp_format = "%Y-%m-%dT%H:%M:%S%Ez";
  bool utc = false;
  bool disable_timestamp = false;
  FieldMap field_map;

  Result<std::string> format(const Entry& e) override;
  bool formats_detached() const override { return true; }
};

// Formats t by the layout above (local time unless utc).
std::string format_time(std::chrono::system_clock::time_point t, const std::string& layout, bool utc = false);

// Double-quoted text with backslash escapes (\a \b \f \n \r \t \v \\ \" and \xNN / \uNNNN for the rest of
// the unprintable characters and invalid UTF-8 bytes).
std::string go_quote(std::string_view s);
// Whether a value must be quoted in a text line.
bool needs_quoting(std::string_view s);
// The printed form of a field value: texts as they are, other values in their default printed form.
std::string value_text(const nlohmann::json& v);

}  // namespace tools::logging
