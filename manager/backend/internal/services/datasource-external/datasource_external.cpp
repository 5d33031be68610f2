#include "manager/backend/internal/services/datasource-external/datasource_external.hpp"

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::services::datasource_external {

namespace pf = ::tools::platform;

const std::vector<std::string>& SqlPlugins() {
  static const std::vector<std::string> kPlugins{"postgres-source", "clickhouse-source", "mysql-source", "mssql-source",
                                                 "vertica-source"};
  return kPlugins;
}

pf::Result<std::pair<std::vector<models::Datasource>, std::int64_t>> List(
    const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& db, const ::db_connector::Query& query,
    std::int64_t offset, std::int64_t limit, const std::string& order_by, const std::string& order_direction) {
  // The ordering first: a column the data-source table lacks is the client's validation error.
  static const std::vector<std::string_view> kColumns{"id",      "create_date", "update_date", "name",
                                                      "comment", "plugin_name", "owner_id"};
  auto q = ::db_connector::InByKey(query.table("datasource"), "plugin_name",
                                   std::optional<std::vector<std::string>>(SqlPlugins()));
  auto ordered = ::db_connector::OrderByColumn(q, order_by, order_direction, kColumns);
  if (!ordered) return pf::fail_wrap(ordered.error(), "datasource_external - List OrderBy failed");
  auto count = q.to_count_sql(::tools::db::Dialect::Postgres);
  auto crow = db.query_row(ctx, count.text, count.params);
  if (!crow) return pf::fail_wrap(crow.error(), "datasource_external - List Count failed");
  if (crow->size() == 0) return pf::fail("datasource_external - List Count failed");
  auto total = (*crow)[0].as_int64();
  if (!total) return pf::fail_wrap(total.error(), "datasource_external - List Count failed");
  auto sql = ordered->offset(offset).limit(limit).to_sql(::tools::db::Dialect::Postgres);
  auto rs = db.query(ctx, sql.text, sql.params);
  if (!rs) return pf::fail_wrap(rs.error(), "datasource_external - List Find failed");
  std::vector<models::Datasource> out;
  out.reserve(rs->rows.size());
  for (const auto& row : rs->rows) {
    models::Datasource d;
    if (auto st = ::db_connector::scan_row(row, d); !st)
      return pf::fail_wrap(st.error(), "datasource_external - List Find failed");
    out.push_back(std::move(d));
  }
  return std::make_pair(std::move(out), *total);
}

}  // namespace manager::internal::services::datasource_external
