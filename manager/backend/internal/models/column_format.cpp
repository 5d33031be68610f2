/*
 * Converts column format settings to and from the JSON bytes kept in the database, and supplies
 * the default format. JSON library exceptions are caught here and returned as errors with a
 * context text.
 */
#include "manager/backend/internal/models/column_format.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

Result<::tools::db::Value> ColumnFormatSettings::to_db() const {
  try {
    nlohmann::ordered_json j = *this;
    // dump() throws on text that is not valid UTF-8, for example in Prefix; the catch below turns
    // that into an error result.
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
    // Parses into a fresh object and assigns it only on success, so bad JSON leaves the current
    // settings untouched and no old values mix with the new.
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
  // List order matters: read with their suffixes, the parts run year-month-day hour:minute:second,
  // with nothing between second and millisecond.
  s.DateFormat = std::vector<ColumnFormatSettingsDate>{
      {"year", "xl", false, "-"},      {"month", "m", false, "-"},  {"day", "m", false, " "},
      {"hour", "m", false, ":"},       {"minute", "m", false, ":"}, {"second", "m", false, ""},
      {"millisecond", "m", false, ""},
  };
  return s;
}

}  // namespace manager::internal::models
