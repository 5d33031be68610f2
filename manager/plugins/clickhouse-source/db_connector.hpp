#pragma once
// The ClickHouse connector over the HTTP interface: each statement is one POST (so one statement per
// request), answered in TabSeparatedWithNamesAndTypes and read line by line as the body arrives. The
// connection string's port is the HTTP port.

#include <memory>
#include <string>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"

namespace clickhouse_source {

// "clickhouse://login[:password]@host:port/database[?parameters]".
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
// Nullable(...) and a trailing (...) unwrapped, then looked up.
cache_connector::common::ColumnType DetectBaseType(const std::string& type_name);
// Columns whose type holds "Array" or "Tuple" are left out.
bool Excluded(const std::string& type_name);
// Decimal text to a float, FixedString without trailing zero bytes, IP addresses as text.
service::Value Convert(service::Value v, const std::string& type_name);
// One TSV cell as a value of the ClickHouse type ("\N" is null). A DateTime or DateTime64 cell is the
// wall-clock time of the zone its type declares, else of server_zone (the server's own): it becomes that
// instant with the zone's name and offset, its fraction kept. A Date is the day at midnight UTC.
service::Value DecodeCell(std::string_view cell, const std::string& type_name, std::string_view server_zone = "UTC");

class Connector : public db_plugins::DBConnector {
 public:
  db_plugins::Status Connect(const std::vector<db_plugins::FieldValue>& fields) override;
  void Disconnect() override {}
  db_plugins::Result<std::vector<service::ColumnInfo>> GetColumns(const std::string& query) override;
  std::string GetDSN(const std::vector<db_plugins::FieldValue>& fields) override { return BuildDSN(fields); }
  db_plugins::Result<std::vector<service::DataItem>> GetRows(const std::string& query, const std::string& order_by,
                                                             service::SortOrder order, int64_t limit,
                                                             int64_t offset) override;
  db_plugins::Result<int64_t> GetTotal(const std::string& query) override;
  db_plugins::Result<std::unique_ptr<db_plugins::DBReader>> NewDBReader(int64_t limit,
                                                                        const std::string& query) override;

 private:
  std::string dsn_;
  std::string zone_;  // the server's time zone
  tools::db::clickhouse::ChOptions opt_;
};

}  // namespace clickhouse_source
