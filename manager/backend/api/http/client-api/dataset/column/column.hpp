/*
 * Declares the request shapes of the column routes and the handler that serves them. Each shape
 * has a fields() function that ties its members to their wire names and validation rules, and the
 * REST service reads it to fill and check the struct before the handler uses it. Defaults set on
 * the members stand for values the client leaves out. The edit body nests Formatter and
 * Conversion, and both of these, like the preview body, reuse DateUnit.
 */
#pragma once
// The column routes of a dataset under /api/v1: GET /dataset/:id/column (List, rows in the stored form),
// GET /dataset/:id/column/:column_id (Get, the column object unwrapped), POST .../get-conversion-preview,
// POST /dataset/:id/column (CreateColumn), POST /dataset/:id/column-calculate (CreateColumnCalculate),
// PUT /dataset/:id/column-reset/:column_id (ColumnFormatReset), PUT /dataset/:id/column/:column_id
// (EditColumn), PUT /dataset/:id/column-calculate/:column_id (EditColumnCalculate), DELETE
// /dataset/:id/column/:column_id (DeleteColumn, empty body) and POST /dataset/:id/column-calculate/preview
// (PreviewColumnCalculate). Writes answer the column object under "row". Texts with a NUL character and
// variable names that are no Python identifier are refused with the validation error of their field.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/column-use-case/column_use_case.hpp"

namespace manager::api::http::client_api::dataset::column {

using ::tools::http::Context;
using ::tools::rest_service::field;

// Path of the routes that address the dataset alone. An id of 0 is refused by gt=0 before the use
// case is reached.
struct requestURI {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &requestURI::ID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// Path of the routes that address one column. Both ids must be above zero; whether the column
// belongs to the dataset is left to the use case.
struct requestURIWithColumnID {
  std::uint64_t ID = 0;
  std::uint64_t ColumnID = 0;
  static auto fields() {
    using R = requestURIWithColumnID;
    return std::make_tuple(field("ID", &R::ID, {.uri = "id", .binding = "required,gt=0"}),
                           field("ColumnID", &R::ColumnID, {.uri = "column_id", .binding = "required,gt=0"}));
  }
};

struct RequestListParams {
  std::int64_t Offset = 0;
  // Applies when the client sends no limit, and so has to satisfy the rule below itself (1 to
  // 250).
  std::int64_t Limit = 100;
  std::string OrderBy, OrderDirection;
  static auto fields() {
    using R = RequestListParams;
    // Sorting is limited to a fixed set of names and two directions, so free text from the query
    // does not reach the use case as a sort key. An empty value is let through by omitempty.
    // limit=0, limit=251 and order_by=path are answered with 400.
    return std::make_tuple(
        field("Offset", &R::Offset, {.form = "offset", .binding = "gte=0"}),
        field("Limit", &R::Limit, {.form = "limit", .binding = "gte=1,lte=250"}),
        field("OrderBy", &R::OrderBy, {.form = "order_by", .binding = "omitempty,oneof=name base_type field_type"}),
        field("OrderDirection", &R::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

// One unit of a date pattern (display format or conversion mask).
struct DateUnit {
  std::string Type, Value, Suffix;
  bool Disabled = false;
  static auto fields() {
    // The suffix holds at most two characters: "--" passes and "abc" is refused. Type and Value
    // have no rule here, so unknown ones pass the binder.
    return std::make_tuple(field("Type", &DateUnit::Type, {.json = "type"}),
                           field("Value", &DateUnit::Value, {.json = "value"}),
                           field("Disabled", &DateUnit::Disabled, {.json = "disabled"}),
                           field("Suffix", &DateUnit::Suffix, {.json = "suffix", .binding = "max=2"}));
  }
};

struct Formatter {
  std::string Prefix, Suffix;
  // Optional, so that a capacity left out differs from a capacity of 0. A value that is sent must
  // lie between 0 and 6: 3 passes and 7 is refused.
  std::optional<std::int64_t> DigitCapacity;
  bool DigitCapacityEnabled = false;
  std::int64_t DigitsSeparateType = 0;
  bool SeparateDigits = false;
  std::int64_t TextViewType = 0;
  std::string BoolTrueFormat, BoolFalseFormat;
  // The dive rule below carries validation into the list's units; without it their suffix limit
  // would not be checked. Unset and empty are different states, and format_of keeps them apart.
  std::optional<std::vector<DateUnit>> DateFormat;
  static auto fields() {
    using R = Formatter;
    return std::make_tuple(
        field("Prefix", &R::Prefix, {.json = "prefix"}), field("Suffix", &R::Suffix, {.json = "suffix"}),
        field("DigitCapacity", &R::DigitCapacity, {.json = "digit_capacity", .binding = "omitempty,gte=0,lte=6"}),
        field("DigitCapacityEnabled", &R::DigitCapacityEnabled, {.json = "digit_capacity_enabled"}),
        field("DigitsSeparateType", &R::DigitsSeparateType, {.json = "digits_separate_type"}),
        field("SeparateDigits", &R::SeparateDigits, {.json = "separate_digits"}),
        field("TextViewType", &R::TextViewType, {.json = "text_view_type"}),
        field("BoolTrueFormat", &R::BoolTrueFormat, {.json = "bool_true_format"}),
        field("BoolFalseFormat", &R::BoolFalseFormat, {.json = "bool_false_format"}),
        field("DateFormat", &R::DateFormat, {.json = "date_format", .binding = "omitempty,dive"}));
  }
};

// Asks for a change of the column's base type. Left out of an edit, it keeps NeedConvert false, so
// renaming a column does not touch its values.
struct Conversion {
  std::string ToType;
  std::vector<DateUnit> DateMask;
  bool NeedConvert = false;
  static auto fields() {
    return std::make_tuple(field("ToType", &Conversion::ToType, {.json = "to_type"}),
                           field("DateMask", &Conversion::DateMask, {.json = "date_mask", .binding = "omitempty,dive"}),
                           field("NeedConvert", &Conversion::NeedConvert, {.json = "need_convert"}));
  }
};

struct RequestEditColumn {
  std::string Name;
  // Member and field names differ here: Format is bound as "Formatter" and Convert as
  // "Conversion", with the JSON keys "formatter" and "conversion".
  std::optional<Formatter> Format;
  Conversion Convert;
  static auto fields() {
    using R = RequestEditColumn;
    return std::make_tuple(field("Name", &R::Name, {.json = "name"}),
                           field("Formatter", &R::Format, {.json = "formatter"}),
                           field("Conversion", &R::Convert, {.json = "conversion"}));
  }
};

struct PreviewData {
  std::string ToType;
  std::vector<DateUnit> DateMask;
  // Unlike the list's limit, 0 is accepted here and is also the default; the use case gives it its
  // meaning. The upper bound is 1000.
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  static auto fields() {
    using R = PreviewData;
    return std::make_tuple(field("ToType", &R::ToType, {.json = "to_type"}),
                           field("DateMask", &R::DateMask, {.json = "date_mask", .binding = "omitempty,dive"}),
                           field("Limit", &R::Limit, {.json = "limit", .binding = "gte=0,lte=1000"}),
                           field("Offset", &R::Offset, {.json = "offset", .binding = "gte=0"}));
  }
};

// The column object: id, create_date, update_date, name, field_type, base_type, path, source_path,
// has_index, order, formatter, calculate.
nlohmann::ordered_json ResponseDatasetColumn(const ::manager::internal::models::Column& column);

// Holds nothing but its two dependencies, set once in the constructor. The methods are const and
// keep request data in local variables, so nothing carries over from one request to the next.
class Handler {
 public:
  // Stops with "is nil!" when either is missing.
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::use_cases::column_use_case::Interface> use_case);

  void List(Context& c) const;
  void Get(Context& c) const;
  void GetConversionPreview(Context& c) const;
  void CreateColumn(Context& c) const;
  void CreateColumnCalculate(Context& c) const;
  void ColumnFormatReset(Context& c) const;
  void EditColumn(Context& c) const;
  void EditColumnCalculate(Context& c) const;
  void DeleteColumn(Context& c) const;
  void PreviewColumnCalculate(Context& c) const;

 private:
  // Ownership is shared with whoever built the handler, so both objects live at least as long as
  // it does.
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::column_use_case::Interface> uc_;
};

}  // namespace manager::api::http::client_api::dataset::column
