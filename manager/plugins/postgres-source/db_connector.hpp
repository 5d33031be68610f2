#pragma once
// The PostgreSQL connector over libpq: one connection per call (a second one for the count of GetRows),
// statements sent alone through the extended protocol (never more than one per request), loads read in
// single-row mode.

#include <memory>
#include <mutex>
#include <string>

#include "common/backend/db-plugins/sql_handlers.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"

namespace postgres_source {

// "postgres://login:password@host:port/database" (login, password and database query-escaped).
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
// The value of one result cell (text form) for the type OID.
service::Value Decode(const char* text, int len, unsigned oid);
// The load conversions: JSON bytes to text, NUMERIC text to a float.
service::Value Convert(service::Value v, const std::string& type_name);
// Writes a non-NULL value of the text form straight into the push encoding: the bytes of
// w.value(Convert(Decode(text, len, oid), TypeName(oid))), without building the value.
void Encode(const char* text, int len, unsigned oid, service::msgpack::Writer& w);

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
  db_plugins::Result<std::unique_ptr<tools::db::postgres::PgConn>> open();
  db_plugins::Error error(const std::string& text) const;
  std::string dsn_, conninfo_;
  std::unique_ptr<tools::db::postgres::PgConn> conn_;
  std::unique_ptr<tools::db::postgres::PgConn> second_;  // for the count beside the page
};

}  // namespace postgres_source
