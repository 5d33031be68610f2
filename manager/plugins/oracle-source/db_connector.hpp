#pragma once
// The Oracle connector. The Oracle client library is loaded at run time (dlopen): first by the system's
// library search path, then from $ORACLE_HOME/lib. Without it every Connect fails with the loader's error.

#include <memory>
#include <string>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"

namespace oracle_source {

// The parameters of the client's session pool.
struct PoolParams {
  std::string user, password, connect_string;  // connect string "//host:port/service"
  int min_sessions = 1, max_sessions = 1000, increment = 1;
  std::string session_max_lifetime = "1h0m0s", wait_timeout = "30s", session_timeout = "5m0s";
  bool standalone = false;
};
PoolParams Params(const std::vector<db_plugins::FieldValue>& fields);

std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset);
cache_connector::common::ColumnType BaseType(const std::string& type_name);
bool Excluded(const std::string& type_name);
// The text of a duration the way durations are written here ("26h0m0s", "1.5s", "250µs").
std::string FormatDuration(int64_t nanos);
// decimal: the client delivered the value as decimal text (NUMBER).
service::Value Convert(service::Value v, const std::string& type_name, bool decimal);

// Loads the client library once; the loader's error when it cannot be found.
db_plugins::Status LoadClientLibrary();

class Connector : public db_plugins::DBConnector {
 public:
  db_plugins::Status Connect(const std::vector<db_plugins::FieldValue>& fields) override;
  void Disconnect() override {}
  db_plugins::Result<std::vector<service::ColumnInfo>> GetColumns(const std::string& query) override;
  std::string GetDSN(const std::vector<db_plugins::FieldValue>&) override { return ""; }
  db_plugins::Result<std::vector<service::DataItem>> GetRows(const std::string& query, const std::string& order_by,
                                                             service::SortOrder order, int64_t limit,
                                                             int64_t offset) override;
  db_plugins::Result<int64_t> GetTotal(const std::string& query) override;
  db_plugins::Result<std::unique_ptr<db_plugins::DBReader>> NewDBReader(int64_t limit,
                                                                        const std::string& query) override;
};

}  // namespace oracle_source
