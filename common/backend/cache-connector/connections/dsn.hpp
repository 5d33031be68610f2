#pragma once

// The DSN codec: the connection strings the SQL plug-ins hand out, read into what the cache drivers open.
//   postgres://u:p@h:5432/db, postgresql://...     -> a libpq keyword string with application_name
//   u:p@tcp(h:3306)/db?charset=...                  -> the MySQL/MariaDB DSN, checked (tools/db/mysql)
//   sqlserver://u:p@h:1433?database=db              -> an ODBC string for FreeTDS
//   vertica://u:p@h:5433/db                         -> an ODBC string for the configured Vertica driver
//   clickhouse://u[:p]@h:8123/db[?params]           -> the ClickHouse HTTP client's options
// User-info and path are read as the plug-ins write them: percent-escapes decoded and "+" read as a blank.
// Hosts holding "/ ? @ #", ports that are not numbers and parameters outside each form's known set are
// refused, so no field can add options or reach another server; a PostgreSQL DSN may ask for a plain
// connection (sslmode=disable, the usual form for a loopback server), which the cache drivers log as a
// warning. Error texts never carry the password.

#include <string>
#include <string_view>

#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/db/mysql/mysql_dsn.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::connections {

using tools::platform::Result;

// The parts of a URL-form DSN (scheme://user:password@host:port/path?query).
struct UrlDsn {
  std::string scheme, user, password, host, path;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};
Result<UrlDsn> ParseUrlDsn(std::string_view dsn);

// libpq keywords: host, port, user, password, dbname, application_name (+ sslmode, connect_timeout from
// the query when given; sslmode is one of libpq's six values, disable and allow included).
Result<std::string> PostgresConnInfo(std::string_view dsn, std::string_view application_name);
// The warning to log for a postgres:// DSN whose sslmode does not ask for TLS (disable, allow): names the
// mode, host and port, never the password. Empty for every other DSN.
std::string PostgresTlsWarning(std::string_view dsn);
// The MySQL DSN parsed and checked (no unknown parameters, no multiStatements).
Result<tools::db::mysql::MysqlDsn> MysqlDsn(std::string_view dsn);
// Driver={FreeTDS};Server=..;Port=..;Database=..;Uid=..;Pwd=..;TDS_Version=7.4;
Result<std::string> SqlServerOdbc(std::string_view dsn, std::string_view driver = "FreeTDS");
// Driver={<driver>};Servername=..;Port=..;Database=..;UID=..;PWD=..;
Result<std::string> VerticaOdbc(std::string_view dsn, std::string_view driver);
// url http(s)://host:port, user (default "default"), password, database.
Result<tools::db::clickhouse::ChOptions> ClickHouseOptions(std::string_view dsn);

// The ODBC driver names of SQL Server and Vertica: one setting each, the environment variables
// KV_MSSQL_ODBC_DRIVER ("FreeTDS" when unset or empty) and KV_VERTICA_ODBC_DRIVER ("Vertica"), read by the
// manager's cache engines and by the mssql-source and vertica-source plug-ins (which the manager starts with
// its own environment).
inline constexpr const char* kMssqlOdbcDriverEnv = "KV_MSSQL_ODBC_DRIVER";
inline constexpr const char* kVerticaOdbcDriverEnv = "KV_VERTICA_ODBC_DRIVER";
std::string MssqlOdbcDriver();
std::string VerticaOdbcDriver();

// One ODBC attribute value: as it is when plain, else in braces ("}" doubled), so ";" and "=" inside stay
// in the value.
std::string OdbcValue(std::string_view v);
// One libpq keyword value in single quotes (backslash and quote escaped).
std::string PqValue(std::string_view v);

}  // namespace cache_connector::connections
