// mysql-source: reads a MySQL database for the manager.

#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/mysql-source/db_connector.hpp"

int main(int argc, char** argv) {
  auto info = db_plugins::SqlInfo("MySQL");
  // Index 1 is the port field, preset here to MySQL's usual port; reordering the fields in SqlInfo
  // would put this value into another one.
  info.ConnectFields[1].Value = "3306";
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(std::move(info),
                                                        [] { return std::make_shared<mysql_source::Connector>(); });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
