#pragma once
// JSON: a map from text keys to values of any JSON kind; a null value stands for an absent map.
//   database write the map's JSON text (an absent map writes the text null), sent as text;
//   database read  text or bytes decoded as a JSON object (the decoder's error otherwise; the text null
//                  gives an absent map); any other value fails with "failed to unmarshal JSON field".

#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::types {

class JSON {
 public:
  JSON() = default;
  // An object, or null for absent (anything else is refused by from_db and unmarshal_json).
  explicit JSON(nlohmann::json value) : value_(std::move(value)) {}

  bool is_absent() const { return value_.is_null(); }
  const nlohmann::json& value() const { return value_; }
  nlohmann::json& value() { return value_; }
  // The member, or nullptr.
  const nlohmann::json* find(const std::string& key) const;

  std::string marshal_json() const { return value_.dump(); }
  platform::Status unmarshal_json(std::string_view text);

  db::Value to_db() const;
  platform::Status from_db(const db::Value& v);

  bool operator==(const JSON&) const = default;

 private:
  nlohmann::json value_;
};

void to_json(nlohmann::json& j, const JSON& v);
void from_json(const nlohmann::json& j, JSON& v);

}  // namespace tools::types
