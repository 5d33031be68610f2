#pragma once
// The raw-JSON holder of the app types: the same type as tools::types::RawJSON (same bytes, same JSON and
// database forms), so values pass between the two without conversion.

#include "common/backend/tools/types/raw_json.hpp"

namespace app_types {

using RawJSON = tools::types::RawJSON;

}  // namespace app_types
