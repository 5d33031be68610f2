#pragma once
// DB is the handle repositories run their statements on: the manager's metadata database (a pool, one
// connection per statement), an open transaction carried by the request context (one connection for the
// whole use case), or a connection the caller owns and keeps (a migration step's transaction).
//
//   DB db = extractor->ExtractDB(ctx);
//   auto rs = db.query(ctx, "SELECT id FROM datasource WHERE name = ?", {name});
//   Status s = db.with_conn(ctx, [&](tools::db::Conn& c) -> Status { ...several statements on one connection... });
//
// Every statement takes the caller's context (normally the request's): it bounds the wait for a pooled
// connection and interrupts the statement on the server when the context ends.
//
// Copies share the same pool, transaction or connection.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace db_connector {
class DB;
}

namespace db_connector::tx {

using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;

// One open transaction on one pooled connection. A failure to begin is kept and returned by every
// statement run on it and by the commit.
class TxState {
 public:
  // Takes a connection from the pool and begins under ctx; never fails by itself.
  static std::shared_ptr<TxState> begin(const ::tools::platform::Ctx& ctx,
                                        const std::shared_ptr<::tools::db::Pool>& pool);

  // The failure to acquire a connection or to begin, if any.
  const std::optional<Error>& begin_error() const { return begin_error_; }
  // The connection, or the begin failure; an error too once the transaction has ended.
  Result<::tools::db::Conn*> conn();
  Status commit(const ::tools::platform::Ctx& ctx);
  // Rolls back when still open (even when ctx has ended); the connection goes back to the pool.
  Status rollback(const ::tools::platform::Ctx& ctx);
  bool finished() const { return finished_; }

  // fn runs after the transaction commits (see AfterCommit in injector.hpp); a rollback drops it.
  void after_commit(std::function<void()> fn);
  // The functions registered so far, taken out (the injector runs them once its commit succeeded).
  std::vector<std::function<void()>> take_after_commit();

 private:
  ::tools::db::PooledConn conn_;
  std::mutex after_commit_m_;
  std::vector<std::function<void()>> after_commit_;
  std::optional<Error> begin_error_;
  bool finished_ = false;
};

class DB {
 public:
  // An empty handle: every statement fails.
  DB() = default;
  static DB from_pool(std::shared_ptr<::tools::db::Pool> pool);
  // The base handle of the metadata database opened by the connector.
  static DB from_connector(const db_connector::DB& db);
  static DB from_tx(std::shared_ptr<TxState> tx);
  // A connection the caller owns and keeps alive while the handle is used.
  static DB borrow(::tools::db::Conn& conn);

  bool empty() const { return !pool_ && !tx_ && conn_ == nullptr; }
  bool is_transaction() const { return tx_ != nullptr; }
  // The pool behind a base handle (nullptr for a transaction or a borrowed connection).
  const std::shared_ptr<::tools::db::Pool>& pool() const { return pool_; }
  const std::shared_ptr<TxState>& tx() const { return tx_; }
  // The connection of a borrowed handle (nullptr otherwise).
  ::tools::db::Conn* borrowed() const { return conn_; }

  Result<::tools::db::QueryResult> query(const ::tools::platform::Ctx& ctx, std::string_view sql,
                                         const ::tools::db::Params& params = {},
                                         std::source_location where = std::source_location::current()) const;
  Result<::tools::db::Row> query_row(const ::tools::platform::Ctx& ctx, std::string_view sql,
                                     const ::tools::db::Params& params = {},
                                     std::source_location where = std::source_location::current()) const;
  Result<int64_t> exec(const ::tools::platform::Ctx& ctx, std::string_view sql, const ::tools::db::Params& params = {},
                       std::source_location where = std::source_location::current()) const;
  Status exec_script(const ::tools::platform::Ctx& ctx, std::string_view sql,
                     std::source_location where = std::source_location::current()) const;

  // fn on one connection: the transaction's, the borrowed one, or one taken from the pool for the call.
  Status with_conn(const ::tools::platform::Ctx& ctx, const std::function<Status(::tools::db::Conn&)>& fn) const;

  // Two handles on the same pool, transaction or connection.
  bool same_as(const DB& o) const { return pool_ == o.pool_ && tx_ == o.tx_ && conn_ == o.conn_; }

 private:
  std::shared_ptr<::tools::db::Pool> pool_;
  std::shared_ptr<TxState> tx_;
  ::tools::db::Conn* conn_ = nullptr;
};

}  // namespace db_connector::tx
