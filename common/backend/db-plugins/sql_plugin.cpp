/*
 * Builds the form that SQL source plug-ins share and runs such a plug-in from serving until its
 * loads are stopped.
 */
#include "common/backend/db-plugins/sql_plugin.hpp"

#include "common/backend/service/ms_server.hpp"

namespace db_plugins {

service::MsTransportInfoResponse SqlInfo(const std::string& display_name) {
  service::MsTransportInfoResponse r;
  r.Name = {{"ru", display_name}, {"en", display_name}};
  r.Version = "1.1.0";
  r.Type = {0};
  r.Handlers = {0};
  r.ConnectView = 0;
  r.QueryView = 0;
  r.ConnectFields = {
      FormField("host", "string", "Адрес сервера", "Server address"),
      FormField("port", "string", "Порт сервера", "Port"),
      FormField("database", "string", "База данных", "Database"),
      FormField("login", "string", "Имя пользователя", "Username"),
      FormField("password", "password", "Пароль", "Password", true, true),
  };
  auto sql = FormField("sql", "textarea", "Строка запроса", "Query string");
  sql.Placeholder = {{"ru", "Введите SQL-запрос"}, {"en", "Введите SQL-запрос"}};
  r.QueryFields = {std::move(sql)};
  return r;
}

int RunSqlPlugin(int argc, char** argv, std::shared_ptr<SqlPlugin> plugin) {
  int status = service::RunPlugin(argc, argv, plugin);
  // RunPlugin gets a copy of the shared pointer, so plugin is still alive here. Loads are stopped
  // after serving has ended, and the status is kept aside so that the caller still gets it.
  plugin->sql().stop();
  return status;
}

}  // namespace db_plugins
