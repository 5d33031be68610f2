/*
 * Runs statements on whichever source a handle holds: a borrowed connection, a transaction or a
 * pool. with_conn resolves that source to one connection, and the statement methods go through it
 * unless the handle has just a pool, which they call directly. Handles on one transaction share
 * its state, so once commit or rollback has finished it, statements on all of them fail.
 */
#include "common/backend/db-connector/tx/db_handle.hpp"

#include "common/backend/db-connector/connect.hpp"

#include <utility>

namespace db_connector::tx {

namespace pf = ::tools::platform;

// A failure is stored rather than returned, so the caller gets a non-null state either way and
// meets the error at the first conn() call.
std::shared_ptr<TxState> TxState::begin(const pf::Ctx& ctx, const std::shared_ptr<::tools::db::Pool>& pool) {
  auto tx = std::make_shared<TxState>();
  if (!pool) {
    tx->begin_error_ = Error("db transaction without a database");
    return tx;
  }
  auto c = pool->acquire(ctx);
  if (!c) {
    tx->begin_error_ = c.error();
    return tx;
  }
  tx->conn_ = std::move(*c);
  if (auto s = tx->conn_->begin(ctx); !s) tx->begin_error_ = s.error();
  return tx;
}

Result<::tools::db::Conn*> TxState::conn() {
  if (begin_error_) return pf::fail(*begin_error_);
  if (finished_) return pf::fail("sql: transaction has already been committed or rolled back");
  return conn_.get();
}

Status TxState::commit(const pf::Ctx& ctx) {
  auto c = conn();
  if (!c) return std::unexpected(c.error());
  // Set before the statement is sent, so a failed commit also ends the transaction: a second
  // commit gets the error of conn(), and a later rollback sends nothing.
  finished_ = true;
  Status s = (*c)->commit(ctx);
  if (!s) (void)(*c)->rollback(ctx);
  conn_.release();
  return s;
}

void TxState::after_commit(std::function<void()> fn) {
  std::lock_guard l(after_commit_m_);
  after_commit_.push_back(std::move(fn));
}

std::vector<std::function<void()>> TxState::take_after_commit() {
  std::lock_guard l(after_commit_m_);
  // exchange leaves an empty list behind, so a registered function is handed out once.
  return std::exchange(after_commit_, {});
}

// Can follow a commit: with nothing open it succeeds without a statement. The registered functions
// are dropped even then, so those meant to run after a commit must be taken out before this call.
Status TxState::rollback(const pf::Ctx& ctx) {
  (void)take_after_commit();
  if (finished_ || begin_error_) {
    conn_.release();
    return {};
  }
  finished_ = true;
  Status s = conn_ ? conn_->rollback(ctx) : Status{};
  conn_.release();
  return s;
}

DB DB::from_connector(const db_connector::DB& db) { return from_pool(db.pool()); }

DB DB::from_pool(std::shared_ptr<::tools::db::Pool> pool) {
  DB d;
  d.pool_ = std::move(pool);
  return d;
}

DB DB::from_tx(std::shared_ptr<TxState> tx) {
  DB d;
  d.tx_ = std::move(tx);
  return d;
}

DB DB::borrow(::tools::db::Conn& conn) {
  DB d;
  d.conn_ = &conn;
  return d;
}

Status DB::with_conn(const pf::Ctx& ctx, const std::function<Status(::tools::db::Conn&)>& fn) const {
  if (conn_) return fn(*conn_);
  if (tx_) {
    auto c = tx_->conn();
    if (!c) return std::unexpected(c.error());
    return fn(**c);
  }
  if (pool_) {
    auto c = pool_->acquire(ctx);
    if (!c) return std::unexpected(c.error());
    // c holds the pooled connection until fn returns, so fn must not keep the reference.
    return fn(**c);
  }
  return pf::fail("db handle is empty");
}

Result<::tools::db::QueryResult> DB::query(const pf::Ctx& ctx, std::string_view sql, const ::tools::db::Params& params,
                                           std::source_location where) const {
  if (pool_ && !tx_ && !conn_) return pool_->query(ctx, sql, params, where);
  // Stands until the lambda assigns the real result. The lambda reports success even when the
  // statement failed, because that error travels in out; s fails when no connection could be had.
  Result<::tools::db::QueryResult> out = pf::fail("db handle is empty");
  Status s = with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
    out = c.query(ctx, sql, params, where);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<::tools::db::Row> DB::query_row(const pf::Ctx& ctx, std::string_view sql, const ::tools::db::Params& params,
                                       std::source_location where) const {
  if (pool_ && !tx_ && !conn_) return pool_->query_row(ctx, sql, params, where);
  Result<::tools::db::Row> out = pf::fail("db handle is empty");
  Status s = with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
    out = c.query_row(ctx, sql, params, where);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<int64_t> DB::exec(const pf::Ctx& ctx, std::string_view sql, const ::tools::db::Params& params,
                         std::source_location where) const {
  if (pool_ && !tx_ && !conn_) return pool_->exec(ctx, sql, params, where);
  Result<int64_t> out = pf::fail("db handle is empty");
  Status s = with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
    out = c.exec(ctx, sql, params, where);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status DB::exec_script(const pf::Ctx& ctx, std::string_view sql, std::source_location where) const {
  if (pool_ && !tx_ && !conn_) return pool_->exec_script(ctx, sql, where);
  return with_conn(ctx, [&](::tools::db::Conn& c) { return c.exec_script(ctx, sql, where); });
}

}  // namespace db_connector::tx
