#pragma once

// Base type of a collection column, shared by the whole system (cache store, plug-ins, manager).
// The numeric values are fixed: they travel over the plug-in RPC and are stored with columns.

#include <cstdint>
#include <climits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cache_connector::common {

enum class ColumnType : std::int32_t {
  Text = 0,  // text, and every type that no rule recognises
  Number = 1,
  DateTime = 2,
  Boolean = 3,
};

// Reads an integer as a base type; values outside 0..3 are text (the catch-all type).
constexpr ColumnType column_type_from_int(std::int64_t v) noexcept {
  switch (v) {
    case 1: return ColumnType::Number;
    case 2: return ColumnType::DateTime;
    case 3: return ColumnType::Boolean;
    default: return ColumnType::Text;
  }
}

// Reads an integer as a base type kept as given: a value outside 0..3 travels on unchanged (every type
// table treats it as text); only one outside the 32-bit range becomes text.
constexpr ColumnType column_type_as_given(std::int64_t v) noexcept {
  if (v < INT32_MIN || v > INT32_MAX) return ColumnType::Text;
  return static_cast<ColumnType>(static_cast<std::int32_t>(v));
}

constexpr std::int32_t to_int(ColumnType t) noexcept { return static_cast<std::int32_t>(t); }

// Short readable name, for logs and test output only (never serialised).
constexpr std::string_view column_type_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Number: return "number";
    case ColumnType::DateTime: return "datetime";
    case ColumnType::Boolean: return "boolean";
    case ColumnType::Text: break;
  }
  return "text";
}

// Serialised as its integer value.
inline void to_json(nlohmann::json& j, ColumnType t) { j = to_int(t); }
inline void from_json(const nlohmann::json& j, ColumnType& t) {
  if (j.is_number_integer()) t = column_type_as_given(j.get<std::int64_t>());
  else if (j.is_number_float()) t = column_type_as_given(static_cast<std::int64_t>(j.get<double>()));
  else t = ColumnType::Text;
}

// One column of a collection (the store's table for one dataset load).
struct Column {
  std::string Name;   // key "name"
  ColumnType Type{};  // key "type"
  bool operator==(const Column&) const = default;
};

inline void to_json(nlohmann::json& j, const Column& c) { j = nlohmann::json{{"name", c.Name}, {"type", c.Type}}; }
inline void from_json(const nlohmann::json& j, Column& c) {
  c.Name = j.value("name", std::string{});
  c.Type = j.contains("type") ? j.at("type").get<ColumnType>() : ColumnType::Text;
}

}  // namespace cache_connector::common
