#pragma once
// The MySQL connector over libmariadb: text statements sent one at a time (the client is opened without
// multi-statement support and with LOCAL INFILE off), loads streamed with mysql_use_result.

#include <memory>
#include <string>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"

struct st_mysql;
struct st_mysql_field;

namespace mysql_source {

// "login:password@tcp(host:port)/database?charset=utf8mb4&parseTime=True&loc=Local", fields as typed.
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
// The type name of a result column as the client reports it ("INT", "VARCHAR", "BLOB", ...).
std::string TypeName(const st_mysql_field& f);
cache_connector::common::ColumnType BaseType(const std::string& type_name);
bool Excluded(const std::string& type_name);

class Connector : public db_plugins::DBConnector {
 public:
  ~Connector() override;
  db_plugins::Status Connect(const std::vector<db_plugins::FieldValue>& fields) override;
  void Disconnect() override;
  db_plugins::Result<std::vector<service::ColumnInfo>> GetColumns(const std::string& query) override;
  std::string GetDSN(const std::vector<db_plugins::FieldValue>& fields) override { return BuildDSN(fields); }
  db_plugins::Result<std::vector<service::DataItem>> GetRows(const std::string& query, const std::string& order_by,
                                                             service::SortOrder order, int64_t limit,
                                                             int64_t offset) override;
  db_plugins::Result<int64_t> GetTotal(const std::string& query) override;
  db_plugins::Result<std::unique_ptr<db_plugins::DBReader>> NewDBReader(int64_t limit,
                                                                        const std::string& query) override;

 private:
  db_plugins::Result<st_mysql*> open();
  std::string dsn_;
  std::string host_, user_, password_, db_;
  unsigned port_ = 3306;
  st_mysql* conn_ = nullptr;
  st_mysql* second_ = nullptr;  // for the count beside the page
};

}  // namespace mysql_source
