/*
 * Stores dataset locks, checks the text values of dataset fields, picks the event for a finished
 * load and gives two lookups over a dataset's columns.
 */
#include "manager/backend/internal/models/dataset.hpp"

#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

Status InsertDatasetLock(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn, const DatasetLock& lock) {
  // Inserting owner 7 for dataset 9 when owner 5 holds it leaves one row, owned by 7. ON CONFLICT
  // needs a unique index on exactly dataset_id, while the MySQL form reacts to a clash on any
  // unique key.
  std::string_view sql =
      conn.dialect() == ::tools::db::Dialect::Mysql
          ? "INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (?, ?) "
            "ON DUPLICATE KEY UPDATE owner_id = VALUES(owner_id), dataset_id = VALUES(dataset_id)"
          : "INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (?, ?) "
            "ON CONFLICT (dataset_id) DO UPDATE SET owner_id = excluded.owner_id, dataset_id = excluded.dataset_id";
  auto r = conn.exec(ctx, sql, {lock.OwnerId, lock.DatasetId});
  if (!r) return std::unexpected(r.error());
  return {};
}

// An exact, case-sensitive comparison: "Local" and the empty string are both rejected.
bool IsDatasetType(std::string_view text) { return text == dataset_type::kLocal || text == dataset_type::kJoined; }

bool IsDataAccessRestriction(std::string_view text) {
  namespace r = data_access_restriction;
  return text == r::kAllowAll || text == r::kAllowSelect || text == r::kRestrictSelect || text == r::kRestrictAll;
}

std::optional<std::string_view> LoadedEventRoutingKey(std::int64_t load_type) {
  // The enum has a fixed underlying type, so casting any integer is valid; an unknown value such
  // as 99 reaches the default branch.
  switch (static_cast<LoadDataType>(load_type)) {
    case LoadDataType::FirstLoad:
    case LoadDataType::FirstLoadFromSource: return "notifications.dataset_loaded";
    case LoadDataType::ManualReload:
    case LoadDataType::ScheduledReload:
    case LoadDataType::InsertFromInternal: return "notifications.dataset_updated";
    default: return std::nullopt;
  }
}

std::vector<::cache_connector::common::Column> Dataset::GetColumnListInfoType() const {
  std::vector<::cache_connector::common::Column> out;
  out.reserve(Columns.size());
  for (const auto& c : Columns) out.push_back(c.GetColumnInfoType());
  return out;
}

// The pointers lead into Columns: they are valid only while this dataset lives and Columns is
// neither resized nor reassigned.
std::unordered_map<std::uint64_t, const Column*> Dataset::GetColumnById() const {
  std::unordered_map<std::uint64_t, const Column*> out;
  // The loop variable must stay a reference, or the stored address would be that of a temporary
  // copy. On a repeated id the last column wins, so unsaved columns, all with id 0, share one
  // entry.
  for (const auto& c : Columns) out[c.Base.Id] = &c;
  return out;
}

}  // namespace manager::internal::models
