/*
 * Moves a JSON object between its text, its database value and nlohmann's json type. Every read
 * accepts only an object or null, and null is how an absent map is held, so lookups test the kind
 * first.
 */
#include "common/backend/tools/types/json.hpp"

namespace tools::types {

using platform::fail;
using platform::Status;

const nlohmann::json* JSON::find(const std::string& key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

Status JSON::unmarshal_json(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object() && !j.is_null())
    return fail(std::string("json: cannot unmarshal ") + j.type_name() + " into a JSON object");
  // Assigned only after both checks, so a failed read keeps the old map.
  value_ = std::move(j);
  return {};
}

db::Value JSON::to_db() const { return db::Value(value_.dump()); }

Status JSON::from_db(const db::Value& v) {
  const std::string* s = v.get_if<std::string>();
  if (!s) {
    if (auto* b = v.get_if<db::Bytes>()) s = &b->data;
  }
  if (!s) return fail("failed to unmarshal JSON field");
  return unmarshal_json(*s);
}

void to_json(nlohmann::json& j, const JSON& v) { j = v.value(); }
void from_json(const nlohmann::json& j, JSON& v) {
  // This hook has no status to return, so a wrong kind such as an array is thrown instead.
  if (!j.is_object() && !j.is_null())
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  v = JSON(j);
}

}  // namespace tools::types
