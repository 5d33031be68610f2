#pragma once
// Spreadsheet serial dates and the number formats that show a number as a date.

#include <optional>
#include <string>
#include <string_view>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/service/value.hpp"

namespace xls_source {

// What a number format makes of a number: the number itself, a date, or a date with its time of day.
enum class DateKind { none, date, date_time };

// The kind of the built-in format id (14-22 and 45-47 are dates and times), or of the custom code: a code
// with date or time tokens (y, d, h, s, m next to them; quoted text, escaped characters and bracketed
// colours and locales left out, [h]/[mm]/[ss] counted) shows a date.
DateKind DateKindOfFormat(int id, std::string_view code);

// The instant of a serial date in the workbook's date system (1900, with its phantom 29 February, or 1904),
// the fraction the time of day, rounded to the millisecond; nullopt for a negative or absurd serial.
std::optional<service::TimeInstant> SerialToInstant(double serial, bool date1904);

// "yyyy-mm-dd" or "yyyy-mm-dd hh:mm:ss" of a serial date; nullopt as for SerialToInstant.
std::optional<std::string> SerialText(double serial, bool date1904, DateKind kind);

// The type name's base type: int64 and float64 numbers, time.time date-time, all else text.
cache_connector::common::ColumnType BaseTypeOfDetected(std::string_view type);

}  // namespace xls_source
