#pragma once
// The models' JSON: a record that lists its members once in visit() is written and read by the toolkit's
// generic mapping (tools/json/visit.hpp); this makes it the models' own to_json / from_json.

#include "common/backend/tools/json/visit.hpp"

namespace manager::internal::models {

using ::tools::json::from_json;
using ::tools::json::to_json;

}  // namespace manager::internal::models
