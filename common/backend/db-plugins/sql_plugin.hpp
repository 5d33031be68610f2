#pragma once
// The handler record of an SQL source plug-in: Info answers the plug-in's form; CheckConnection, GetDSN,
// GetColumns, GetRows and LoadData each make a fresh connector and run the base's operation with it.
// DatasetList, PreviewData and SendMessage are not offered (the server answers "panic recovery").

#include <functional>
#include <memory>
#include <string>

#include "common/backend/db-plugins/sql_handlers.hpp"
#include "common/backend/service/handlers.hpp"
#include "common/backend/source-plugins/fields.hpp"

namespace db_plugins {

using source_plugins::FormField;

// The Info answer shared by the SQL plug-ins: display name in both regions, version 1.1.0, type 0,
// handler 0, connect fields host, port, database, login, password and the query field "sql".
service::MsTransportInfoResponse SqlInfo(const std::string& display_name);

class SqlPlugin : public service::MsHandlers {
 public:
  using Factory = std::function<std::shared_ptr<DBConnector>()>;
  SqlPlugin(service::MsTransportInfoResponse info, Factory factory, bool offers_dsn = true,
            SqlServiceHandlers::Options options = {})
      : info_(std::move(info)), factory_(std::move(factory)), offers_dsn_(offers_dsn), sql_(std::move(options)) {}

  service::MsTransportInfoResponse Info() override { return info_; }
  Status CheckConnection(service::MsTransportConnectRequest r) override {
    return sql_.CheckConnection(factory_(), std::move(r));
  }
  Result<service::MsTransportGetDSNResponse> GetDSN(service::MsTransportGetDSNRequest r) override {
    if (!offers_dsn_) return MsHandlers::GetDSN(std::move(r));
    return sql_.GetDSN(factory_(), std::move(r));
  }
  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    return sql_.GetColumns(factory_(), std::move(r));
  }
  Result<service::MsTransportGetRowsResponse> GetRows(service::MsTransportGetRowsRequest r) override {
    return sql_.GetRows(factory_(), std::move(r));
  }
  Status LoadData(service::MsTransportLoadDataRequest r) override { return sql_.LoadData(factory_(), std::move(r)); }

  SqlServiceHandlers& sql() { return sql_; }

 private:
  service::MsTransportInfoResponse info_;
  Factory factory_;
  bool offers_dsn_;
  SqlServiceHandlers sql_;
};

// main() of an SQL plug-in: serves the handlers on the command line's address until a signal, then
// ends the loads in progress.
int RunSqlPlugin(int argc, char** argv, std::shared_ptr<SqlPlugin> plugin);

}  // namespace db_plugins
