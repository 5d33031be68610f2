#pragma once
// JSON lines: one object per entry holding every field plus the time, level and message keys, keys in
// byte order, <, > and & escaped as \u003c, \u003e, \u0026, and a line feed at the end. Fields named like
// a fixed key are written as "fields.<key>".

#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"

namespace tools::logging {

class JSONFormatter : public Formatter {
 public:
  std::string timestamp_format = "%Y-%m-%dT%H:%M:%S%Ez";
  bool utc = false;
  bool disable_timestamp = false;
  FieldMap field_map;

  Result<std::string> format(const Entry& e) override;
};

// JSON text of a value with <, > and & escaped and invalid UTF-8 replaced; an error when it cannot be
// written.
Result<std::string> marshal_json(const nlohmann::json& v);

}  // namespace tools::logging
