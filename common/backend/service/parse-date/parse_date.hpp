#pragma once
// Dates written as people in the users' region write them: day first with dots, dashes or slashes, year
// first, or with a Russian month word ("05 марта 2021", "2021 сент 05"), optionally followed by a time.
// Parse answers the instant in the process's local time zone; DetectType names the kind of value a text
// holds. Pure functions over fixed tables.

#include <string>
#include <string_view>

#include "common/backend/service/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service::parse_date {

inline constexpr const char* kNotDateTime = "not date-time";

// The instant (zone "Local", with the local offset of that moment), or the error "not date-time".
tools::platform::Result<TimeInstant> Parse(std::string_view text);

// "int64", "float64", "time.time" or "string".
std::string DetectType(std::string_view text);

}  // namespace service::parse_date
