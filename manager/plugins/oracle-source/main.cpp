// oracle-source: reads an Oracle database for the manager through the Oracle client library.

#include "common/backend/db-plugins/sql_plugin.hpp"
#include "manager/plugins/oracle-source/db_connector.hpp"

int main(int argc, char** argv) {
  auto info = db_plugins::SqlInfo("Oracle");
  info.ConnectFields[2].Help = {{"ru", "В поле необходимо ввести Service Name базы данных"},
                                {"en", "The field must specify database Service Name"}};
  auto plugin = std::make_shared<db_plugins::SqlPlugin>(
      std::move(info), [] { return std::make_shared<oracle_source::Connector>(); }, /*offers_dsn=*/false);
  return db_plugins::RunSqlPlugin(argc, argv, plugin);
}
