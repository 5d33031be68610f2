#pragma once
// One database connection. Not thread-safe: use one per thread, or take one from a Pool per operation or
// per transaction.
//
//   auto n = conn.exec(ctx, "UPDATE users SET name = ? WHERE id = ?", {name, id});     // rows affected
//   auto rs = conn.query(ctx, "SELECT id, name FROM users WHERE id IN (?, ?)", {1, 2});
//   for (const Row& r : rs->rows) { auto name = r.get<std::string>("name"); ... }
//   auto row = conn.query_row(ctx, "SELECT ...", {...});       // NoRows when nothing matched
//   Status s = conn.transaction(ctx, [&](Conn& c) -> Status { KV_TRY(c.exec(ctx, ...)); return {}; });
//
// Statements take '?' placeholders (translated per client: $1.. for libpq); query_native() passes the
// text unchanged in the client's own placeholder syntax. Values are always bound, never spliced.
//
// Every operation takes a Ctx first: when the context is cancelled or its deadline
// passes while the statement runs, the statement is interrupted on the server (PostgreSQL cancel request,
// sqlite3_interrupt, MariaDB "KILL QUERY" from a side connection) and the call fails with an error that
// carries the context's ContextCanceled / DeadlineExceeded payload. A context already done runs nothing.
// A connection that does not answer a ping after an interruption reads as broken(), so a pool drops it.
//
//   auto rs = conn.query(ctx.with_timeout(std::chrono::seconds(5)), "SELECT ...", {...});

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/db/sql_logger.hpp"
#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::platform {
class TimerService;
}

namespace tools::db {

using Params = std::vector<Value>;

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual Dialect dialect() const = 0;

  Result<QueryResult> query(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                            std::source_location where = std::source_location::current());
  // The statement in the client's own placeholder syntax ($1 for PostgreSQL, ? for the others).
  Result<QueryResult> query_native(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                                   std::source_location where = std::source_location::current());
  // The first row; an error with the NoRows payload when there is none.
  Result<Row> query_row(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                        std::source_location where = std::source_location::current());
  // Rows affected.
  Result<int64_t> exec(const platform::Ctx& ctx, std::string_view sql, const Params& params = {},
                       std::source_location where = std::source_location::current());
  // Several statements separated by ';' without parameters (schema scripts).
  Status exec_script(const platform::Ctx& ctx, std::string_view sql,
                     std::source_location where = std::source_location::current());

  Status begin(const platform::Ctx& ctx);
  Status commit(const platform::Ctx& ctx);
  // Rolling back runs even when ctx has already ended (it only bounds the statement once started).
  Status rollback(const platform::Ctx& ctx);
  bool in_transaction() const { return in_tx_; }
  // begin, fn, commit under ctx; rollback when fn fails or throws (the exception is passed on). The
  // statements fn runs take their own context (normally the same one).
  Status transaction(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn);

  // The connection is lost or unusable; a pool drops it instead of reusing it.
  bool broken() const { return discarded_ || lost(); }
  // One round trip to the server, bounded by ctx.
  Status ping(const platform::Ctx& ctx);

  // The timer service that fires statement deadlines: a pool hands its own to every connection it gives
  // out. A connection used on its own and given none starts one of its own at its first statement under a
  // deadline (one thread, ended with the connection).
  void set_timers(platform::TimerService* timers) { timers_ = timers; }

  void set_logger(std::shared_ptr<SqlLogger> logger) { logger_ = std::move(logger); }
  const std::shared_ptr<SqlLogger>& logger() const { return logger_; }

 protected:
  Conn() = default;
  // sql is in the client's own placeholder syntax.
  virtual Result<QueryResult> run(std::string_view sql, const Params& params) = 0;
  virtual Status run_script(std::string_view sql) = 0;
  virtual std::string_view begin_sql() const { return "BEGIN"; }
  // The client reports the connection lost.
  virtual bool lost() const = 0;
  // One round trip (an empty statement or the client's own ping).
  virtual Status run_ping() = 0;
  // Stops the statement this connection is running. Called from another thread while run() or
  // run_script() is in progress on this one; never called once it has returned.
  virtual void interrupt() = 0;

 private:
  Status rollback_now();
  Result<QueryResult> logged(const platform::Ctx& ctx, std::string_view native_sql, const Params& params,
                             std::source_location where);
  Status scripted(const platform::Ctx& ctx, std::string_view sql, std::source_location where);
  template <class F>
  auto interruptible(const platform::Ctx& ctx, F&& run_fn) -> decltype(run_fn());
  std::shared_ptr<SqlLogger> logger_;
  platform::TimerService* timers_ = nullptr;
  std::shared_ptr<platform::TimerService> own_timers_;
  bool in_tx_ = false;
  bool discarded_ = false;
};

}  // namespace tools::db
