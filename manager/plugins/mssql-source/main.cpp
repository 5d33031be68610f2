// mssql-source: reads a Microsoft SQL Server database for the manager (FreeTDS over unixODBC).

#include "common/backend/db-plugins/odbc/odbc_connector.hpp"
#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/mssql-source/dialect.hpp"

int main(int argc, char** argv) {
  auto dialect = mssql_source::MakeDialect();
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(db_plugins::SqlInfo("Microsoft SQL Server"), [dialect] {
    return std::make_shared<db_plugins::odbc::OdbcConnector>(dialect);
  });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
