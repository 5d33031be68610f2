/*
 * Converts a filter's list of choices to and from its JSON column, keeping no list apart from an
 * empty one in both directions.
 */
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::models {

::tools::platform::Status FilterCustomSelect::from_db(const ::tools::db::Value& value) {
  if (value.is_null()) {
    items.reset();
    return {};
  }
  const std::string* text = value.get_if<std::string>();
  if (!text) {
    if (auto* b = value.get_if<::tools::db::Bytes>()) text = &b->data;
  }
  if (!text)
    return std::unexpected(::tools::platform::Error("FilterCustomSelect: unexpected value " + value.to_text()));
  // Malformed text gives a discarded value here instead of an exception.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) {
    return std::unexpected(::tools::platform::Error("models FilterCustomSelect Scan Unmarshal failed: " + *text));
  }
  if (j.is_null()) {
    items.reset();
    return {};
  }
  // Valid JSON of another shape, such as 5, gets this far and makes get throw.
  try {
    items = j.get<std::vector<CustomSelection>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        ::tools::platform::Error(std::string("models FilterCustomSelect Scan Unmarshal failed: ") + e.what()));
  }
  return {};
}

::tools::db::Value FilterCustomSelect::to_db() const {
  // Stays null for an absent list; array() below makes an empty one dump as [] instead.
  nlohmann::ordered_json j = nullptr;
  if (items) {
    j = nlohmann::ordered_json::array();
    for (const auto& i : *items) j.push_back(i);
  }
  return ::tools::db::Value(::tools::db::Bytes{j.dump()});
}

}  // namespace dashboard::internal::models
