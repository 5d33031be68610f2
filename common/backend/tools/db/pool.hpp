#pragma once
// A pool of connections of one database. Connections are not thread-safe, so the pool hands one out per
// operation or per transaction; the pool itself is safe for concurrent use.
//
//   auto pool = Pool::create(Dialect::Postgres, [dsn] { return postgres::PgConn::open(dsn); });
//   auto rs = pool->query(ctx, "SELECT ...", {...});           // takes a connection for one statement
//   Status s = pool->transaction(ctx, [&](Conn& c) -> Status { ... });
//   { auto c = pool->acquire(ctx); if (c) (*c)->exec(ctx, ...); }  // held until the handle goes away
//
// A connection given back inside an open transaction is rolled back (bounded by kGiveBackRollbackTimeout); a broken one
// is closed, and the next acquire opens a new one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::db {

// How long the rollback of a connection given back inside a transaction may take.
inline constexpr std::chrono::seconds kGiveBackRollbackTimeout{30};

struct PoolOptions {
  // Connections open at most at once.
  size_t max_open = 4;
  // Idle connections kept (at most max_open).
  size_t max_idle = 4;
  // How long acquire() waits for a free connection.
  std::chrono::milliseconds acquire_timeout{30000};
  // Fires statement deadlines on the pool's connections; it must outlive the pool and every connection
  // taken from it. A composition root gives the runtime's; a pool given none runs one of its own.
  platform::TimerService* timers = nullptr;
};

using ConnFactory = std::function<Result<std::unique_ptr<Conn>>()>;

class Pool;

class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn() { release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void release();

 private:
  friend class Pool;
  struct State;
  PooledConn(std::shared_ptr<State> state, std::unique_ptr<Conn> conn)
      : state_(std::move(state)), conn_(std::move(conn)) {}
  std::shared_ptr<State> state_;
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  static std::shared_ptr<Pool> create(Dialect dialect, ConnFactory factory, PoolOptions options = {});
  Pool(Dialect dialect, ConnFactory factory, PoolOptions options);
  ~Pool();

  Dialect dialect() const;
  const PoolOptions& options() const;

  // A connection for this thread's use, waiting up to acquire_timeout or until ctx ends.
  Result<PooledConn> acquire(const platform::Ctx& ctx);

  // One statement on a pooled connection. The context limits the wait for a connection and interrupts
  // the statement (see Conn). An interrupted connection that no longer answers is dropped, not reused.
  Result<QueryResult> query(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                            std::source_location where = std::source_location::current());
  Result<Row> query_row(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                        std::source_location where = std::source_location::current());
  Result<int64_t> exec(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                       std::source_location where = std::source_location::current());
  Status exec_script(const platform::Ctx& ctx, std::string_view sql,
                     std::source_location where = std::source_location::current());
  // fn inside one transaction on one pooled connection.
  Status transaction(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn);

  // The statement logger of every connection of the pool (present and future); nullptr for none.
  void set_logger(std::shared_ptr<SqlLogger> logger);
  std::shared_ptr<SqlLogger> logger() const;

  size_t open_count() const;
  size_t idle_count() const;
  // Closes the idle connections.
  void close_idle();

 private:
  std::shared_ptr<PooledConn::State> state_;
};

}  // namespace tools::db
