/*
 * Builds a field record from a result row, stopping at the first column that cannot be read and
 * passing its error on.
 */
#include "manager/backend/internal/models/datasource.hpp"

namespace manager::internal::models {

Result<DatasourceField> DatasourceField::scan(const ::tools::db::Row& row) {
  DatasourceField f;
  auto id = row.get<std::uint64_t>("id");
  if (!id) return std::unexpected(id.error());
  f.ID = *id;
  auto ds = row.get_opt<std::uint64_t>("datasource_id");
  if (!ds) return std::unexpected(ds.error());
  // A null column is no error here: it reads as 0, and the texts below as empty.
  f.DatasourceId = ds->value_or(0);
  auto name = row.get_opt<std::string>("name");
  if (!name) return std::unexpected(name.error());
  f.Name = name->value_or("");
  auto value = row.get_opt<std::string>("value");
  if (!value) return std::unexpected(value.error());
  f.EncryptedValue = value->value_or("");
  return f;
}

}  // namespace manager::internal::models
