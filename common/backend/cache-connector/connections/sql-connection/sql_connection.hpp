#pragma once

// The sql-connection: the cache engine's connection over a pool of ODBC connections (Vertica, SQL Server).
// Statements take "?" parameters. Inside Transaction the handler gets a connection bound to the
// transaction (TxConnection): it runs statements, and refuses Close ("Dont close transaction connection")
// and nested transactions. A statement log (optional) hears of every statement with its placeholders and
// the number of values bound, never the values.

#include <memory>

#include "common/backend/cache-connector/connections/connection.hpp"
#include "common/backend/tools/db/odbc/odbc_conn.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

namespace cache_connector::connections::sql_connection {

class Connection final : public ConnectionInterface {
 public:
  // Over a pool; statements are rendered for dialect (its quoting; placeholders are always "?").
  Connection(std::shared_ptr<tools::db::odbc::OdbcPool> pool, abstract_sql_builder::Dialect dialect,
             std::shared_ptr<tools::db::SqlLogger> logger = nullptr);
  // Over one connection inside a transaction (TxConnection).
  Connection(tools::db::odbc::OdbcConn& tx, abstract_sql_builder::Dialect dialect,
             std::shared_ptr<tools::db::SqlLogger> logger = nullptr);

  Status Close(const Ctx& ctx) override;
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) override;
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, std::string_view query) override;
  // Runs the query itself and lets the result go at once: no open statement stays behind.
  Status IsQuerySafe(const Ctx& ctx, std::string_view query) override;
  Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) override;
  // The same statement check as RawQuery, but the client's answer as it stands: result columns with the
  // ODBC type names and codes, values as the ODBC class reads them (for a driver's own row reader).
  Result<tools::db::QueryResult> Query(const Ctx& ctx, std::string_view query);
  // The same with the values of the statement's "?" marks bound as parameters (lists expanded).
  Result<tools::db::QueryResult> Query(const Ctx& ctx, std::string_view query, const std::vector<common::Value>& args);
  Status Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) override;
  const abstract_sql_builder::Dialect& SqlDialect() const override { return dialect_; }

 private:
  template <class F>
  auto with_conn(F&& f) -> decltype(f(std::declval<tools::db::odbc::OdbcConn&>()));

  std::shared_ptr<tools::db::odbc::OdbcPool> pool_;
  void trace(std::string_view sql, std::size_t params, std::chrono::steady_clock::time_point start,
             std::optional<int64_t> rows, const tools::platform::Error* error) const;

  tools::db::odbc::OdbcConn* tx_ = nullptr;
  abstract_sql_builder::Dialect dialect_;
  std::shared_ptr<tools::db::SqlLogger> logger_;
};

}  // namespace cache_connector::connections::sql_connection
