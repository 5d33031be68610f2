#pragma once
// How a column is shown: number, text, boolean and date-time formatting. Stored as JSON in
// "column".formatter (bytea); the JSON keys keep the member order below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/visit_json.hpp"

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::models {

using ::tools::platform::Result;
using ::tools::platform::Status;

// One part of a date mask: "year", "month", "day", "hour", "minute", "second", "millisecond".
struct ColumnFormatSettingsDate {
  std::string Type;       // type
  std::string Value;      // value
  bool Disabled = false;  // disabled
  std::string Suffix;     // suffix (at most 2 characters in requests)
  bool operator==(const ColumnFormatSettingsDate&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("type", Type);
    v("value", Value);
    v("disabled", Disabled);
    v("suffix", Suffix);
  }
};

struct ColumnFormatSettings {
  std::string Prefix;                         // prefix
  std::string Suffix;                         // suffix
  std::optional<std::int64_t> DigitCapacity;  // digit_capacity (0..6 in requests; null when absent)
  bool DigitCapacityEnabled = false;          // digit_capacity_enabled
  std::int64_t DigitsSeparateType = 0;        // digits_separate_type
  bool SeparateDigits = false;                // separate_digits
  std::int64_t TextViewType = 0;              // text_view_type
  std::string BoolTrueFormat;                 // bool_true_format
  std::string BoolFalseFormat;                // bool_false_format
  std::optional<std::vector<ColumnFormatSettingsDate>> DateFormat;  // date_format (null when absent)

  bool operator==(const ColumnFormatSettings&) const = default;

  // JSON bytes ("models ColumnFormatSettings Value Marshal failed" when the record cannot be written).
  Result<::tools::db::Value> to_db() const;
  // Raw bytes only: anything else, null included, is "ColumnFormatSettings.Scan(): unexpected data type";
  // bad JSON is "models ColumnFormatSettings Scan Unmarshal failed".
  Status from_db(const ::tools::db::Value& v);
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("prefix", Prefix);
    v("suffix", Suffix);
    v("digit_capacity", DigitCapacity);
    v("digit_capacity_enabled", DigitCapacityEnabled);
    v("digits_separate_type", DigitsSeparateType);
    v("separate_digits", SeparateDigits);
    v("text_view_type", TextViewType);
    v("bool_true_format", BoolTrueFormat);
    v("bool_false_format", BoolFalseFormat);
    v("date_format", DateFormat);
  }
};

// The format a column gets when none is given.
ColumnFormatSettings DefaultColumnFormatSettings();

}  // namespace manager::internal::models
