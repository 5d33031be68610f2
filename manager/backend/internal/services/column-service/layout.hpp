#pragma once
// Date layouts a user composes from units (year, month, ... each in a size and with a literal suffix), and
// the reading of texts by them. The layout text is this package's own notation, handed from
// ConvertLayoutDataToString to the text-to-date-time converter within one operation: tokens "%" and a
// letter, "%%" a literal percent sign, everything else literal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/common/table.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::services::column_service {

// Each enabled unit's token followed by its suffix. Errors: "bad layout type: T", "bad layout value: V",
// "layout value V not implemented for type: T", wrapped as "column service ConvertLayoutDataToString
// convertToLayout failed".
::tools::platform::Result<std::string> ConvertLayoutDataToString(
    const std::vector<::cache_connector::common::LayoutData>& units);

// The instant (UTC) text reads as by layout; nullopt when the text does not match it whole or names an
// impossible date. Two-digit tokens take exactly two digits (the hour one or two), tokens without leading
// zero one or two; month names in any case; two-digit years 69-99 are 1969-1999, 00-68 2000-2068; the
// fraction of a second may be absent and have any number of digits. Units the layout lacks default to
// year 0, January, the first, midnight.
std::optional<::cache_connector::common::TimeValue> ParseByLayout(std::string_view text, std::string_view layout);

}  // namespace manager::internal::services::column_service
