/*
 * Carries one JSON value as text and checks it by parsing without keeping the parsed form.
 * Database and text reads go through check_json before they store a copy, so a failed read leaves
 * the old bytes in place.
 */
#include "common/backend/tools/types/raw_json.hpp"

namespace tools::types {

using platform::fail;

Status check_json(std::string_view text) {
  try {
    // The whole range must be one value: "{} {}" is refused.
    auto parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return {};
}

std::string RawJSON::marshal_json() const { return empty() ? std::string("null") : *bytes_; }

Status RawJSON::unmarshal_json(std::string_view raw) {
  KV_CHECK(check_json(raw));
  bytes_ = std::string(raw);
  return {};
}

db::Value RawJSON::to_db() const {
  if (empty()) return db::Value();
  return db::Value(*bytes_);
}

Status RawJSON::from_db(const db::Value& v) {
  const std::string* s = v.get_if<std::string>();
  if (!s) {
    if (auto* b = v.get_if<db::Bytes>()) s = &b->data;
  }
  if (!s) return fail("Failed to unmarshal RawJSON value:" + v.to_text());
  KV_CHECK(check_json(*s));
  bytes_ = *s;
  return {};
}

namespace {
template <class J>
void to_json_impl(J& j, const RawJSON& r) {
  // Empty text must not reach parse, which throws on it.
  j = r.empty() ? J(nullptr) : J::parse(*r.bytes());
}
}  // namespace

void to_json(nlohmann::json& j, const RawJSON& r) { to_json_impl(j, r); }
// The text is dumped anew from the parsed value, so the sender's original spacing is not kept
// here.
void from_json(const nlohmann::json& j, RawJSON& r) { r = RawJSON(j.dump()); }
void to_json(nlohmann::ordered_json& j, const RawJSON& r) { to_json_impl(j, r); }
void from_json(const nlohmann::ordered_json& j, RawJSON& r) { r = RawJSON(j.dump()); }

}  // namespace tools::types
