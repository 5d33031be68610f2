#include "manager/backend/internal/models/column_format.hpp"

#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;
using json_helpers::read;

void to_json(nlohmann::ordered_json& j, const ColumnFormatSettingsDate& d) {
  j = nlohmann::ordered_json::object();
  j["type"] = d.Type;
  j["value"] = d.Value;
  j["disabled"] = d.Disabled;
  j["suffix"] = d.Suffix;
}

void from_json(const nlohmann::json& j, ColumnFormatSettingsDate& d) {
  read(j, "type", d.Type);
  read(j, "value", d.Value);
  read(j, "disabled", d.Disabled);
  read(j, "suffix", d.Suffix);
}

void to_json(nlohmann::ordered_json& j, const ColumnFormatSettings& s) {
  j = nlohmann::ordered_json::object();
  j["prefix"] = s.Prefix;
  j["suffix"] = s.Suffix;
  json_helpers::put_opt(j, "digit_capacity", s.DigitCapacity);
  j["digit_capacity_enabled"] = s.DigitCapacityEnabled;
  j["digits_separate_type"] = s.DigitsSeparateType;
  j["separate_digits"] = s.SeparateDigits;
  j["text_view_type"] = s.TextViewType;
  j["bool_true_format"] = s.BoolTrueFormat;
  j["bool_false_format"] = s.BoolFalseFormat;
  if (s.DateFormat) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : *s.DateFormat) list.push_back(d);
    j["date_format"] = std::move(list);
  } else {
    j["date_format"] = nullptr;
  }
}

void to_json(nlohmann::json& j, const ColumnFormatSettings& s) {
  nlohmann::ordered_json o = s;
  j = nlohmann::json::parse(o.dump());
}

void from_json(const nlohmann::json& j, ColumnFormatSettings& s) {
  read(j, "prefix", s.Prefix);
  read(j, "suffix", s.Suffix);
  read(j, "digit_capacity", s.DigitCapacity);
  read(j, "digit_capacity_enabled", s.DigitCapacityEnabled);
  read(j, "digits_separate_type", s.DigitsSeparateType);
  read(j, "separate_digits", s.SeparateDigits);
  read(j, "text_view_type", s.TextViewType);
  read(j, "bool_true_format", s.BoolTrueFormat);
  read(j, "bool_false_format", s.BoolFalseFormat);
  read(j, "date_format", s.DateFormat);
}

Result<::tools::db::Value> ColumnFormatSettings::to_db() const {
  try {
    nlohmann::ordered_json j = *this;
    return ::tools::db::Value::bytes(j.dump());
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap("models ColumnFormatSettings Value Marshal failed"));
  }
}

Status ColumnFormatSettings::from_db(const ::tools::db::Value& v) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  if (b == nullptr) return pf::fail("ColumnFormatSettings.Scan(): unexpected data type");
  try {
    ColumnFormatSettings s;
    from_json(nlohmann::json::parse(b->data), s);
    *this = std::move(s);
    return {};
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap("models ColumnFormatSettings Scan Unmarshal failed"));
  }
}

ColumnFormatSettings DefaultColumnFormatSettings() {
  ColumnFormatSettings s;
  s.DigitCapacity = 2;
  s.DigitCapacityEnabled = true;
  s.BoolTrueFormat = "true";
  s.BoolFalseFormat = "false";
  s.DateFormat = std::vector<ColumnFormatSettingsDate>{
      {"year", "xl", false, "-"},      {"month", "m", false, "-"},  {"day", "m", false, " "},
      {"hour", "m", false, ":"},       {"minute", "m", false, ":"}, {"second", "m", false, ""},
      {"millisecond", "m", false, ""},
  };
  return s;
}

}  // namespace manager::internal::models
