#pragma once
// Conversions of stored values when a column changes its base type (0 text, 1 number, 2 date-time,
// 3 boolean). Each converter takes one value as the cache store reads it back and the layout of
// ConvertLayoutDataToString (used by text to date-time only); null in gives null out, and a value that
// cannot be converted gives null, never an error.

#include <functional>
#include <string>
#include <string_view>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::services::column_service {

using ConvertFunction =
    std::function<::cache_connector::common::Value(const ::cache_connector::common::Value&, std::string_view layout)>;

// text->number, boolean->number, text->date-time, number->date-time, number->text, date-time->text,
// boolean->text; any other pair: "converter from F to T not implemented".
::tools::platform::Result<ConvertFunction> GetTypeConverter(::cache_connector::common::ColumnType from,
                                                            ::cache_connector::common::ColumnType to);

// A number's default printed form: integers in decimal; floats in the shortest form that reads back the
// same, in exponent notation ("1.234567e+06", "1e-05") when the decimal exponent is below -4 or 6 or more.
std::string NumberText(double d);

// A date-time's default printed form in the server's time zone: "2021-11-30 17:05:09.25 +0100 CET" (the
// fraction only when it is not zero, trailing zeros dropped).
std::string DateTimeText(const ::cache_connector::common::TimeValue& t);

}  // namespace manager::internal::services::column_service
