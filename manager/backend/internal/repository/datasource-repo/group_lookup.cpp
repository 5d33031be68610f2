/*
 * Binds the group id into one join query and converts the rows one by one. The first failure, in
 * the query or in a column, ends the call with an error, so a caller gets the whole list or none
 * of it.
 */
#include "manager/backend/internal/repository/datasource-repo/group_lookup.hpp"

namespace manager::internal::repository::datasource_repo {

::tools::platform::Result<std::vector<std::pair<std::uint64_t, std::string>>> GetByGroupId(
    const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle, std::uint64_t group_id) {
  constexpr const char* kContext = "datasource_repo repo GetByGroupId Scan failed";
  // No DISTINCT or ORDER BY here: a data source with two matching rights rows comes out twice, in
  // no set order.
  auto rs = handle.query(ctx,
                         "SELECT datasource.id, datasource.name FROM datasource JOIN groups_rights"
                         " ON groups_rights.entity_type = 'datasource' AND groups_rights.entity_id = datasource.id"
                         " WHERE groups_rights.group_id = ?",
                         {static_cast<std::int64_t>(group_id)});
  if (!rs) return ::tools::platform::fail_wrap(rs.error(), kContext);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& row : rs->rows) {
    auto id = row.get<std::int64_t>("id");
    // Read as an optional so that a NULL name passes as "" below.
    auto name = row.get_opt<std::string>("name");
    if (!id) return ::tools::platform::fail_wrap(id.error(), kContext);
    if (!name) return ::tools::platform::fail_wrap(name.error(), kContext);
    out.emplace_back(static_cast<std::uint64_t>(*id), name->value_or(""));
  }
  return out;
}

}  // namespace manager::internal::repository::datasource_repo
