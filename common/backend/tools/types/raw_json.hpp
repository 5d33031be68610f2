#pragma once
// RawJSON: the bytes of one JSON value exactly as received; no bytes at all (absent) stands for a missing
// value.
//   JSON write     the bytes as they are; absent (or empty) writes null;
//   JSON read      a copy of the raw bytes (null is kept as the four bytes "null");
//   database write absent or empty: NULL; otherwise the bytes (sent as text, so json/jsonb/text columns
//                  take them alike);
//   database read  text or bytes checked to be one valid JSON value and copied (the checker's error
//                  otherwise); any other value, NULL included, fails with
//                  "Failed to unmarshal RawJSON value:" directly followed by the value's text ("<nil>").

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::types {

using platform::Result;
using platform::Status;

class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string bytes) : bytes_(std::move(bytes)) {}
  static RawJSON absent() { return RawJSON(); }

  bool is_absent() const { return !bytes_.has_value(); }
  // Absent or zero bytes.
  bool empty() const { return !bytes_ || bytes_->empty(); }
  const std::optional<std::string>& bytes() const { return bytes_; }
  // The bytes, or "" when absent.
  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }

  // The JSON text to embed: the bytes, or null.
  std::string marshal_json() const;
  // Keeps a copy of raw (which must be one JSON value).
  Status unmarshal_json(std::string_view raw);

  db::Value to_db() const;
  Status from_db(const db::Value& v);

  bool operator==(const RawJSON&) const = default;

 private:
  std::optional<std::string> bytes_;
};

// Checks that text is exactly one JSON value; the parser's error otherwise.
Status check_json(std::string_view text);

// nlohmann::json: writes the parsed value (null when absent); reads the dumped text of the value.
void to_json(nlohmann::json& j, const RawJSON& r);
void from_json(const nlohmann::json& j, RawJSON& r);
void to_json(nlohmann::ordered_json& j, const RawJSON& r);
void from_json(const nlohmann::ordered_json& j, RawJSON& r);

}  // namespace tools::types
