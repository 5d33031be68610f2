/*
 * Moves the identifier and the two dates between a BaseModel and a database row or a JSON object.
 * Reading skips what is absent, while writing puts out all three keys.
 */
#include "manager/backend/internal/models/base_model.hpp"

namespace manager::internal::models {

// Stops at the first failure without undoing earlier assignments: a bad update_date leaves the new
// Id and CreateDate in place.
Status BaseModel::scan_base(const ::tools::db::Row& row) {
  // A null id is skipped like a missing one; a null date is handed to from_db, which decides.
  if (const auto* v = row.find("id"); v && !v->is_null()) {
    auto id = v->as_uint64();
    if (!id) return std::unexpected(id.error());
    Id = *id;
  }
  if (const auto* v = row.find("create_date")) {
    if (auto s = CreateDate.from_db(*v); !s) return s;
  }
  if (const auto* v = row.find("update_date")) {
    if (auto s = UpdateDate.from_db(*v); !s) return s;
  }
  return {};
}

void put_base(nlohmann::ordered_json& j, const BaseModel& b) {
  j["id"] = b.Id;
  j["create_date"] = b.CreateDate;
  j["update_date"] = b.UpdateDate;
}

void get_base(const nlohmann::json& j, BaseModel& b) {
  // A value of another JSON type is ignored, so "id": "7" leaves Id unchanged.
  if (auto it = j.find("id"); it != j.end() && it->is_number()) b.Id = it->get<std::uint64_t>();
  if (auto it = j.find("create_date"); it != j.end() && it->is_string()) b.CreateDate = it->get<UTCTime>();
  if (auto it = j.find("update_date"); it != j.end() && it->is_string()) b.UpdateDate = it->get<UTCTime>();
}

}  // namespace manager::internal::models
