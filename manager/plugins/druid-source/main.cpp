// druid-source: SQL queries against a Druid broker as datasets.

#include "common/backend/service/ms_server.hpp"
#include "common/backend/source-plugins/fields.hpp"
#include "manager/plugins/druid-source/druid.hpp"

namespace druid_source {
namespace {

using source_plugins::FormField;
using tools::platform::fail;

// The field names are the keys under which the connection and SqlQuery find their values, and the
// plug-in test reads the password at index 3, so names and order are both relied on.
service::MsTransportInfoResponse Describe() {
  service::MsTransportInfoResponse r;
  r.Name = {{"ru", "Druid"}, {"en", "Druid"}};
  r.Version = "1.0.1";
  r.Type = {0};
  r.Handlers = {0};
  r.ConnectView = 0;
  r.QueryView = 0;
  r.ConnectFields = {FormField("host", "string", "Адрес сервера", "Server address"),
                     FormField("port", "string", "Порт сервера", "Port"),
                     FormField("login", "string", "Имя пользователя", "Username"),
                     FormField("password", "password", "Пароль", "Password", true, true)};
  auto sql = FormField("sql", "textarea", "Строка запроса", "Query string");
  sql.Placeholder = {{"ru", "Введите SQL-запрос"}, {"en", "Введите SQL-запрос"}};
  r.QueryFields = {std::move(sql)};
  return r;
}

// Each call connects anew from the fields of its own request. Client errors are passed on
// unchanged, so the caller sees texts such as "StatusCode: 401".
class Handlers : public service::MsHandlers {
 public:
  service::MsTransportInfoResponse Info() override { return Describe(); }

  // The connection is dropped again; success means the broker answered and took the account.
  Status CheckConnection(service::MsTransportConnectRequest r) override {
    auto conn = client_.GetConnection(Ctx(), r.ConnectFields);
    if (!conn) return fail(conn.error());
    return {};
  }

  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    auto conn = client_.GetConnection(Ctx(), r.ConnectFields);
    if (!conn) return fail(conn.error());
    auto cols = client_.Columns(Ctx(), *conn, SqlQuery(r.QueryFields));
    if (!cols) return fail(cols.error());
    service::MsTransportGetColumnsResponse out;
    out.Columns = std::move(*cols);
    return out;
  }

  // A failed connection fails this call. Once the load has started, failures of the query reach
  // the manager as an Error chunk instead.
  Status LoadData(service::MsTransportLoadDataRequest r) override {
    auto conn = client_.GetConnection(Ctx(), r.ConnectFields);
    if (!conn) return fail(conn.error());
    // The reader takes its query, columns and limit from r before r is moved into the runner; the
    // two statements cannot be swapped.
    auto reader = std::make_shared<DruidReader>(client_, std::move(*conn), QueryBody(SqlQuery(r.QueryFields), false),
                                                GetColumnsMap(r.Columns), r.Limit);
    return runner_.Start(std::move(reader), std::move(r));
  }

  source_plugins::LoadRunner& runner() { return runner_; }

 private:
  DruidClient client_;  // before the runner: the loads' readers use it until the runner has joined them
  source_plugins::LoadRunner runner_{{.name = "druid-load"}};
};

}  // namespace
}  // namespace druid_source

int main(int argc, char** argv) {
  auto handlers = std::make_shared<druid_source::Handlers>();
  // Started without a command the plug-in shows the help and ends as for any command but run.
  if (argc <= 1) {
    (void)service::RunPlugin(argc, argv, handlers);
    return 1;
  }
  int status = service::RunPlugin(argc, argv, handlers);
  // Loads may still be running when the server returns, so they are ended while the handlers and
  // their client still exist.
  handlers->runner().stop();
  return status;
}
