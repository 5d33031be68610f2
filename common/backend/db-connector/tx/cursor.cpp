/*
 * Reads a statement's rows through a server-side cursor on one connection. Open settles which
 * connection and transaction to use and declares the cursor; Next serves rows from a buffered page
 * and fetches another when it runs out; Close ends the cursor and lets the connection go. closed_
 * is false just between a successful declare and Close, so the destructor sends nothing after a
 * failed Open.
 */
#include "common/backend/db-connector/tx/cursor.hpp"

#include <chrono>

#include <fmt/format.h>

namespace db_connector::tx {

namespace {

std::atomic<std::uint64_t> g_cursor_seq{0};

// Closing still runs after the caller's context ended (a destructor after a deadline).
constexpr auto kCloseBound = std::chrono::seconds(10);

}  // namespace

Result<std::unique_ptr<RowCursor>> RowCursor::Open(const ::tools::platform::Ctx& ctx, const DB& db,
                                                   std::string_view sql, const ::tools::db::Params& params,
                                                   std::size_t page) {
  std::unique_ptr<RowCursor> c(new RowCursor(ctx, page == 0 ? kDefaultPage : page));
  if (db.tx()) {
    c->tx_ = db.tx();
    c->conn_ = KV_TRY(c->tx_->conn());
  } else if (db.borrowed()) {
    c->conn_ = db.borrowed();
  } else if (db.pool()) {
    c->own_ = KV_TRY(db.pool()->acquire(ctx));
    c->conn_ = c->own_.get();
  } else {
    return ::tools::platform::fail("db_connector RowCursor Open: empty handle");
  }
  // A Postgres cursor declared without WITH HOLD lives no longer than its transaction, so one is
  // started when none is open.
  if (!c->conn_->in_transaction()) {
    KV_CHECK(c->conn_->begin(ctx));
    c->own_tx_ = true;
    if (auto r = c->conn_->exec(ctx, "SET TRANSACTION READ ONLY"); !r) {
      (void)c->conn_->rollback(ctx);
      c->own_tx_ = false;
      return std::unexpected(r.error());
    }
  }
  // Cursors open in the same session need distinct names; the first in the process is kv_cursor_1.
  c->name_ = fmt::format("kv_cursor_{}", g_cursor_seq.fetch_add(1) + 1);
  auto declared = c->conn_->query(ctx, fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", c->name_, sql), params);
  if (!declared) {
    if (c->own_tx_) (void)c->conn_->rollback(ctx);
    return std::unexpected(declared.error());
  }
  c->closed_ = false;
  return c;
}

RowCursor::~RowCursor() { (void)Close(); }

Status RowCursor::fetch() {
  page_ = KV_TRY(conn_->query(ctx_, fmt::format("FETCH FORWARD {} FROM {}", page_size_, name_)));
  pos_ = 0;
  // A short page marks the end without another round trip: 2500 rows at 1000 a page take three
  // fetches, while exactly 1000 take two, the second one empty.
  if (page_.rows.size() < page_size_) end_ = true;
  return {};
}

Result<const ::tools::db::Row*> RowCursor::Next() {
  if (closed_) return static_cast<const ::tools::db::Row*>(nullptr);
  if (pos_ >= page_.rows.size()) {
    if (end_) return static_cast<const ::tools::db::Row*>(nullptr);
    KV_CHECK(fetch());
    if (page_.rows.empty()) return static_cast<const ::tools::db::Row*>(nullptr);
  }
  return &page_.rows[pos_++];
}

Status RowCursor::Close() {
  if (closed_) return {};
  // Set first, so a close that fails is not tried again by the destructor.
  closed_ = true;
  page_ = {};
  auto cctx = ctx_.without_cancel().with_timeout(kCloseBound);
  Status st;
  if (own_tx_) {
    // Ending the transaction closes the cursor with it.
    st = conn_->rollback(cctx);
  } else if (auto r = conn_->exec(cctx, fmt::format("CLOSE {}", name_)); !r) {
    st = std::unexpected(r.error());
  }
  own_ = {};
  tx_.reset();
  return st;
}

}  // namespace db_connector::tx
