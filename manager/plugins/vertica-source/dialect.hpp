#pragma once
// Vertica through its ODBC driver. The driver's name is the setting KV_VERTICA_ODBC_DRIVER (environment),
// "Vertica" by default, which the manager's Vertica cache engine reads too.

#include <memory>

#include "common/backend/db-plugins/odbc/odbc_connector.hpp"

namespace vertica_source {

// "vertica://login:password@host:port/database" (login, password and database query-escaped).
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset);
// TIME and TIMETZ values as "hh:mm:ss".
service::Value Convert(service::Value v, const std::string& type_name);
std::shared_ptr<const db_plugins::odbc::Dialect> MakeDialect();

}  // namespace vertica_source
