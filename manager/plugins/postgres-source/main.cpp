// postgres-source: reads a PostgreSQL database for the manager.

#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/postgres-source/db_connector.hpp"

int main(int argc, char** argv) {
  auto info = db_plugins::SqlInfo("PostgreSQL");
  info.ConnectFields.insert(info.ConnectFields.begin() + 2,
                            db_plugins::FormField("ssl", "string", "Режим SSL", "SSL mode", false, false, "disabled"));
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(std::move(info),
                                                        [] { return std::make_shared<postgres_source::Connector>(); });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
