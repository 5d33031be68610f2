#pragma once
// The QuestDB connector: one PostgreSQL wire-protocol connection per call, carrying one statement at a
// time (the count of GetRows waits for the page). Paging and sorting are its own statement text; type
// names are the registry's lower-case names ("" for a type it does not know); nothing is left out or
// converted.

#include <memory>
#include <mutex>
#include <string>

#include "common/backend/db-plugins/sql_handlers.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"

namespace questdb_source {

// "postgresql://login:password@host:port/database" (login, password and database query-escaped).
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& fields);
std::string TypeName(unsigned oid);
cache_connector::common::ColumnType BaseType(const std::string& type_name);
// "select * from (q) t [order by "c" asc|desc ][LIMIT l OFFSET o ]"
std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset);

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
  std::string dsn_;
  std::mutex mu_;  // one statement at a time on the connection
  std::unique_ptr<tools::db::postgres::PgConn> conn_;
};

}  // namespace questdb_source
