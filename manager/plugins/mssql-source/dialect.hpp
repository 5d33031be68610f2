#pragma once
// SQL Server through FreeTDS (the ODBC driver's name is the setting KV_MSSQL_ODBC_DRIVER, "FreeTDS" by
// default, which the manager's SQL Server cache engine reads too). SQL Server refuses an ORDER BY inside an unlimited
// derived table, so the query's own ORDER BY is taken out and applied again outside.

#include <memory>
#include <string>

#include "common/backend/db-plugins/odbc/odbc_connector.hpp"

namespace mssql_source {

inline constexpr const char* kTooManyOrderBy = "too many 'order by' constructions";

struct TakenOut {
  std::string rest;
  std::string sort;  // empty: the query had no (usable) ORDER BY
  service::SortOrder order = service::kSortAsc;
};

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
db_plugins::Status noMoreOneOrderByCheck(const std::string& query);
TakenOut takeOutOrderBy(const std::string& query);
db_plugins::Result<std::string> PageSql(const std::string& query, const std::string& order_by, service::SortOrder order,
                                        int64_t limit, int64_t offset);
std::string ProbeSql(const std::string& query);
std::string LoadSql(const std::string& query);
std::shared_ptr<const db_plugins::odbc::Dialect> MakeDialect();

}  // namespace mssql_source
