// vertica-source: reads a Vertica database for the manager through its ODBC driver.

#include "common/backend/db-plugins/odbc/odbc_connector.hpp"
#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/vertica-source/dialect.hpp"

int main(int argc, char** argv) {
  auto info = db_plugins::SqlInfo("Vertica");
  info.Version = "1.1.0\n";
  auto dialect = vertica_source::MakeDialect();
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(
      std::move(info), [dialect] { return std::make_shared<db_plugins::odbc::OdbcConnector>(dialect); });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
