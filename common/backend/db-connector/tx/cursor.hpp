#pragma once
// A forward-only read of a statement's rows, a page at a time (PostgreSQL DECLARE ... NO SCROLL CURSOR,
// FETCH FORWARD n), so a caller walks any number of rows in flat memory:
//
//   auto cur = KV_TRY(RowCursor::Open(ctx, db, "SELECT * FROM widget WHERE ...", {id}));
//   while (const tools::db::Row* row = KV_TRY(cur->Next())) ...;
//   KV_CHECK(cur->Close());                   // the destructor closes too, also after an error
//
// On a transaction handle (or a borrowed connection inside a transaction) the cursor lives in that
// transaction; on a base handle it takes a connection of the pool and reads in a READ ONLY transaction of
// its own, ended by Close. Every FETCH runs under the context given to Open.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/db-connector/tx/db_handle.hpp"

namespace db_connector::tx {

class RowCursor {
 public:
  static constexpr std::size_t kDefaultPage = 1000;

  static Result<std::unique_ptr<RowCursor>> Open(const ::tools::platform::Ctx& ctx, const DB& db, std::string_view sql,
                                                 const ::tools::db::Params& params = {},
                                                 std::size_t page = kDefaultPage);
  ~RowCursor();
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;

  // The next row, valid until the next call; nullptr after the last one.
  Result<const ::tools::db::Row*> Next();
  // Closes the cursor (and ends its own transaction); later calls do nothing.
  Status Close();

 private:
  RowCursor(::tools::platform::Ctx ctx, std::size_t page) : ctx_(std::move(ctx)), page_size_(page) {}
  Status fetch();

  ::tools::platform::Ctx ctx_;
  std::size_t page_size_;
  std::shared_ptr<TxState> tx_;  // keeps the caller's transaction alive
  ::tools::db::PooledConn own_;
  ::tools::db::Conn* conn_ = nullptr;
  bool own_tx_ = false;
  std::string name_;
  ::tools::db::QueryResult page_;
  std::size_t pos_ = 0;
  bool end_ = false;
  bool closed_ = true;  // until the cursor is declared
};

}  // namespace db_connector::tx
