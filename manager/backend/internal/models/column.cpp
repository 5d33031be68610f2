/*
 * Reads a formula's text from its stored bytes and assembles new columns from their parts.
 */
#include "manager/backend/internal/models/column.hpp"

#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

Status Formula::from_db(const ::tools::db::Value& v) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  // Any other kind of value, null included, is an error and leaves Text as it was.
  if (b == nullptr) return pf::fail("Formula.Scan(): unexpected data type");
  Text = b->data;
  return {};
}

// Base keeps its defaults, so Id is 0, and Owner stays null even when owner_id is given.
// calculate_id and calculate are stored independently; nothing here checks that they belong
// together.
Column NewColumn(std::string name, std::string path, std::string source_path, std::string field_type,
                 std::optional<std::uint64_t> owner_id, ::cache_connector::common::ColumnType base_type,
                 std::int64_t order, std::optional<std::uint64_t> calculate_id,
                 std::optional<CalculateColumn> calculate, std::optional<ColumnFormatSettings> formatter) {
  Column c;
  c.Name = std::move(name);
  c.Path = std::move(path);
  c.SourcePath = std::move(source_path);
  c.FieldType = std::move(field_type);
  c.OwnerId = owner_id;
  c.BaseType = base_type;
  c.Order = order;
  c.CalculateId = calculate_id;
  c.Calculate = std::move(calculate);
  c.HasIndex = 0;
  // A given formatter replaces the default as a whole. Fields it leaves unset are not filled in
  // from the default format.
  c.Formatter = formatter ? std::move(*formatter) : DefaultColumnFormatSettings();
  return c;
}

}  // namespace manager::internal::models
