// questdb-source: reads a QuestDB database for the manager (PostgreSQL wire protocol).

#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/questdb-source/db_connector.hpp"

int main(int argc, char** argv) {
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(db_plugins::SqlInfo("QuestDB"),
                                                        [] { return std::make_shared<questdb_source::Connector>(); });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
