#pragma once
// A connector over unixODBC for the SQL plug-ins that reach their database through an ODBC driver.
// Every statement is prepared and executed alone (one statement per request); loads fetch row by row
// with SQLFetch. What differs per database is a Dialect.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"

namespace db_plugins::odbc {

struct Dialect {
  // The connection string handed out by GetDSN.
  std::function<std::string(const std::vector<FieldValue>&)> dsn;
  // That string as an ODBC connection string (checked by the DSN codec).
  std::function<Result<std::string>(const std::string& dsn)> odbc;
  // The type name of a result column from its SQL type code and the driver's own type name.
  std::function<std::string(int sql_type, const std::string& driver_type)> type_name;
  std::function<cache_connector::common::ColumnType(const std::string&)> base_type;
  std::function<bool(const std::string&)> excluded;
  // Applied to loaded rows (and to pages when convert_pages).
  std::function<service::Value(service::Value, const std::string&)> convert;
  // Statement texts.
  std::function<std::string(const std::string& query)> probe_sql;
  std::function<Result<std::string>(const std::string& query)> count_sql;
  std::function<Result<std::string>(const std::string& query, const std::string& order_by, SortOrder order,
                                    int64_t limit, int64_t offset)>
      page_sql;
  std::function<std::string(const std::string& query)> load_sql;
  // Pages read with the load's rules (excluded columns left out, values converted).
  bool convert_pages = false;
};

class OdbcConnector : public DBConnector {
 public:
  explicit OdbcConnector(std::shared_ptr<const Dialect> d) : d_(std::move(d)) {}
  ~OdbcConnector() override;
  Status Connect(const std::vector<FieldValue>& fields) override;
  void Disconnect() override;
  Result<std::vector<ColumnInfo>> GetColumns(const std::string& query) override;
  std::string GetDSN(const std::vector<FieldValue>& fields) override { return d_->dsn(fields); }
  Result<std::vector<DataItem>> GetRows(const std::string& query, const std::string& order_by, SortOrder order,
                                        int64_t limit, int64_t offset) override;
  Result<int64_t> GetTotal(const std::string& query) override;
  Result<std::unique_ptr<DBReader>> NewDBReader(int64_t limit, const std::string& query) override;

 private:
  Result<void*> open();
  std::shared_ptr<const Dialect> d_;
  std::string dsn_, odbc_;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  void* second_ = nullptr;  // a second connection for the count beside the page
};

// The connection string with braces removed around values of letters, digits and ". _ - :" only.
std::string UnbracePlainValues(const std::string& conn);

// "YYYY-MM-DD[ HH:MM:SS[.f]][ ][Z|+HH[:MM[:SS]]]" as an instant: without an offset the time is UTC;
// with one, the instant keeps it and its zone is written "+HH:MM".
service::Value ParseTimestamp(std::string_view s);

}  // namespace db_plugins::odbc
