#include "common/backend/source-plugins/base_type.hpp"

#include <array>
#include <string>

namespace source_plugins {

cache_connector::common::ColumnType BaseTypeOfFieldType(std::string_view field_type) {
  using cache_connector::common::ColumnType;
  std::string t(field_type);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto any = [&](auto words) {
    for (std::string_view w : words)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  static constexpr std::array<std::string_view, 9> kNumber = {"number",  "int",     "serial", "double", "float",
                                                              "decimal", "numeric", "money",  "real"};
  static constexpr std::array<std::string_view, 2> kDate = {"date", "timestamp"};
  static constexpr std::array<std::string_view, 3> kBool = {"boolean", "bool", "bit"};
  if (any(kNumber)) return ColumnType::Number;
  if (any(kDate)) return ColumnType::DateTime;
  if (any(kBool)) return ColumnType::Boolean;
  return ColumnType::Text;
}

}  // namespace source_plugins
