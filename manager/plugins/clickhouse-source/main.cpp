// clickhouse-source: reads a ClickHouse database for the manager.

#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/clickhouse-source/db_connector.hpp"

int main(int argc, char** argv) {
  auto info = db_plugins::SqlInfo("ClickHouse");
  info.ConnectFields[4].Validation.clear();  // the password may stay empty
  auto dsn = db_plugins::FormField("dsn", "stringFormat", "DSN", "DSN", false, false,
                                   "clickhouse://{login}{password}@{host}:{port}/{database}");
  dsn.StringFormatParameters = {{"password", "(value) => value ? \":password\": \"\""}};
  info.ConnectFields.push_back(std::move(dsn));
  info.ConnectFields.push_back(
      db_plugins::FormField("dsn-parameters", "text", "Параметры DSN", "DSN parameters", false));
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(
      std::move(info), [] { return std::make_shared<clickhouse_source::Connector>(); });
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
