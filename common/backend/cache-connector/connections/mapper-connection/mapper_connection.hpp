#pragma once

// The mapper-connection: the cache engine's connection over a pool of the shared database layer (SQLite,
// PostgreSQL, MariaDB). Each statement takes a pooled connection for its duration; inside Transaction the
// handler gets a mapper-connection bound to the transaction's one connection. Every statement text runs
// alone (CheckSingleStatement), so nothing can ride on a probe or a count wrapper.

#include <memory>

#include "common/backend/cache-connector/connections/connection.hpp"
#include "common/backend/tools/db/pool.hpp"

namespace cache_connector::connections::mapper_connection {

class Connection final : public ConnectionInterface, public MapperHandle {
 public:
  // Over a pool (the engine's own connection).
  explicit Connection(std::shared_ptr<tools::db::Pool> pool);
  // Over one connection inside a transaction (not owned; never closed through this object).
  explicit Connection(tools::db::Conn& tx_conn);

  Status Close(const Ctx& ctx) override;
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) override;
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, std::string_view query) override;
  // Sends the probe "select * from (<query>) t where 1 = 0;" and returns its error.
  Status IsQuerySafe(const Ctx& ctx, std::string_view query) override;
  Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) override;
  Status Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) override;
  const abstract_sql_builder::Dialect& SqlDialect() const override { return dialect_; }
  MapperHandle* Mapper() override { return this; }

  Status WithConn(const Ctx& ctx, const std::function<Status(tools::db::Conn&)>& fn) override;

  const std::shared_ptr<tools::db::Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<tools::db::Pool> pool_;  // null inside a transaction
  tools::db::Conn* tx_ = nullptr;
  abstract_sql_builder::Dialect dialect_;
  bool closed_ = false;
};

// Reads a database-layer result as row maps (column name to value).
Rows ToRows(const tools::db::QueryResult& rs);

}  // namespace cache_connector::connections::mapper_connection
