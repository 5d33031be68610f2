#pragma once
// The columns every stored model starts with: the identifier and the UTC times of insert and last update
// (set by the repository in UTC). JSON keys id, create_date, update_date.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace manager::internal::models {

using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::types::UTCTime;

struct BaseModel {
  std::uint64_t Id = 0;
  UTCTime CreateDate;
  UTCTime UpdateDate;

  bool operator==(const BaseModel&) const = default;

  // Reads id, create_date and update_date of a row (a missing column leaves the member as it is).
  Status scan_base(const ::tools::db::Row& row);
};

// Writes / reads the three keys into / from an object.
void put_base(nlohmann::ordered_json& j, const BaseModel& b);
void get_base(const nlohmann::json& j, BaseModel& b);

}  // namespace manager::internal::models
