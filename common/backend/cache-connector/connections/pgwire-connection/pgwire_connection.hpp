#pragma once

// The pgwire-connection: the cache engine's connection over one PostgreSQL wire-protocol connection
// (QuestDB). The one connection carries one statement at a time: every operation holds the connection's
// lock, a transaction for its whole length. Inside Transaction the handler gets a transaction-bound
// connection (TxConnection) that runs statements and refuses Close, nested transactions and the type
// registry.

#include <memory>
#include <mutex>

#include "common/backend/cache-connector/connections/connection.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"

namespace cache_connector::connections::pgwire_connection {

class Connection final : public ConnectionInterface {
 public:
  explicit Connection(std::unique_ptr<tools::db::postgres::PgConn> conn);

  // Closes the connection; the result is never an error.
  Status Close(const Ctx& ctx) override;
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) override;
  // The probe's fields, each with the base type of the type name the registry gives for its OID (an
  // unknown OID: base type 0).
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, std::string_view query) override;
  Status IsQuerySafe(const Ctx& ctx, std::string_view query) override;
  Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) override;
  Status Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) override;
  const abstract_sql_builder::Dialect& SqlDialect() const override { return dialect_; }

 private:
  class Tx;
  std::mutex mu_;
  std::unique_ptr<tools::db::postgres::PgConn> conn_;
  abstract_sql_builder::Dialect dialect_ = abstract_sql_builder::Dialect::postgres();
};

}  // namespace cache_connector::connections::pgwire_connection
