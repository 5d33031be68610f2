#pragma once

// The cache engine's connection to its database. Three kinds implement it: the mapper-connection over the
// shared database layer's pools (SQLite, PostgreSQL, MariaDB), the pgwire-connection over one PostgreSQL
// wire-protocol connection and the sql-connection over ODBC. Statements take "?" marks; a list argument
// after a mark that does not follow "(" becomes a parenthesised list of bound values.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"
#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::db {
class Conn;
}

namespace cache_connector::connections {

using common::Column;
using common::RowMap;
using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

using Rows = std::vector<RowMap>;

// What the eight mapper-only defaults need: a database-layer connection of the engine, for one call.
class MapperHandle {
 public:
  virtual ~MapperHandle() = default;
  // fn on a connection of the shared database layer (pooled for the call, or the transaction's own).
  virtual Status WithConn(const Ctx& ctx, const std::function<Status(tools::db::Conn&)>& fn) = 0;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;

  virtual Status Close(const Ctx& ctx) = 0;
  virtual Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) = 0;
  // The result columns of a query with their base types, without reading rows.
  virtual Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, std::string_view query) = 0;
  // Fails when the query would not run.
  virtual Status IsQuerySafe(const Ctx& ctx, std::string_view query) = 0;
  // Every row of the query as row maps.
  virtual Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) = 0;
  // handler on a connection bound to one transaction: committed when it succeeds, rolled back otherwise.
  virtual Status Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) = 0;

  // The builder's dialect of the statements this connection runs.
  virtual const abstract_sql_builder::Dialect& SqlDialect() const = 0;
  // The mapper's handle of a mapper-connection; nullptr for the other kinds.
  virtual MapperHandle* Mapper() { return nullptr; }
};

// The first column of the first row read as a whole number (counts), or an error.
Result<std::int64_t> ScanCount(const Rows& rows);

// Refuses text that holds more than one statement: a ";" outside quotes and comments followed by anything
// but blanks, further semicolons and comments. SafeQuery, RawQuery and Exec run exactly one statement.
// backslash_escapes: the dialect's quoted texts honour backslash escapes (MySQL by default, ClickHouse).
Status CheckSingleStatement(std::string_view sql, bool backslash_escapes);

}  // namespace cache_connector::connections
