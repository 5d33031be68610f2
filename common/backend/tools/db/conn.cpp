/*
 * Runs the statements of a database connection so that a context can stop them, and keeps the
 * transaction state. Queries go through logged and scripts through scripted; both time the work,
 * hand it to interruptible and report to the logger if there is one. interruptible arms a stop
 * callback and a timer around the virtual run or run_script and turns an interruption into an
 * error. The transaction methods share in_tx_, which guards against nested or unmatched calls.
 */
#include "common/backend/tools/db/conn.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::db {

namespace {

// Shared between a running statement and whoever may interrupt it (the context's stop callback, the
// deadline timer). Once the statement returns, conn is cleared under the lock, so no interruption can
// reach the connection afterwards.
struct Interruption {
  std::mutex m;
  Conn* conn = nullptr;
  bool fired = false;
};

}  // namespace

// Runs run_fn on the calling thread while the stop callback or the timer may call interrupt() from
// another. If either fired, the result is dropped and an error returned, even when the statement
// succeeded.
template <class F>
auto Conn::interruptible(const platform::Ctx& ctx, F&& run_fn) -> decltype(run_fn()) {
  if (auto e = ctx.err()) return std::unexpected(e->wrap("db statement not run"));
  // Nothing can interrupt the statement: no deadline, no stop.
  if (!ctx.deadline() && !ctx.stop_token().stop_possible()) return run_fn();
  auto st = std::make_shared<Interruption>();
  st->conn = this;
  auto fire = [st] {
    // The lock is held across interrupt(), so a statement that has just returned waits at its own
    // lock until the interruption is over.
    std::lock_guard l(st->m);
    if (!st->conn) return;
    st->fired = true;
    st->conn->interrupt();
  };
  platform::TimerService* timers = nullptr;
  std::optional<platform::TimerService::Id> timer;
  if (auto left = ctx.remaining()) {
    if (timers_ == nullptr && !own_timers_) own_timers_ = std::make_shared<platform::TimerService>();
    timers = timers_ != nullptr ? timers_ : own_timers_.get();
    timer = timers->after(*left, fire);
  }
  std::optional<decltype(run_fn())> r;
  {
    std::stop_callback on_stop(ctx.stop_token(), fire);
    r.emplace(run_fn());
    // Declared after on_stop, so it is released first. The stop_callback destructor waits for a
    // callback running on another thread, and that callback needs this mutex.
    std::lock_guard l(st->m);
    st->conn = nullptr;
  }
  if (timer) timers->cancel(*timer);
  // Reading without the lock is enough: fired is set only while conn is non-null, and conn was
  // cleared above.
  if (!st->fired) return std::move(*r);
  // The context ended before the statement returned: whatever came back may be cut short (MariaDB's
  // SLEEP() answers 1 when killed), so the call fails either way.
  if (!run_ping()) discarded_ = true;
  // The timer can fire a moment before ctx itself reports the deadline, so a missing error is
  // taken as DeadlineExceeded.
  platform::Error cause = ctx.err().value_or(platform::Error::of(platform::DeadlineExceeded{}));
  std::string how = *r ? std::string("the statement was stopped") : r->error().what();
  return std::unexpected(cause.wrap(fmt::format("db statement interrupted ({})", how)));
}

Result<QueryResult> Conn::logged(const platform::Ctx& ctx, std::string_view native_sql, const Params& params,
                                 std::source_location where) {
  auto begin = std::chrono::system_clock::now();
  // The system clock gives the start time to log; the steady clock measures the duration,
  // unaffected by clock changes.
  auto t0 = std::chrono::steady_clock::now();
  Result<QueryResult> r = interruptible(ctx, [&] { return run(native_sql, params); });
  if (logger_) {
    SqlTrace t;
    t.where = where;
    t.begin = begin;
    t.elapsed = std::chrono::steady_clock::now() - t0;
    t.sql = native_sql;
    t.param_count = params.size();
    if (r) t.rows = r->rows_affected;
    else t.error = &r.error();
    logger_->trace(t);
  }
  return r;
}

Result<QueryResult> Conn::query(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                                std::source_location where) {
  if (dialect() == Dialect::Postgres || sql.find("??") != std::string_view::npos)
    return logged(ctx, translate_placeholders(dialect(), sql), params, where);
  return logged(ctx, sql, params, where);
}

Result<QueryResult> Conn::query_native(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                                       std::source_location where) {
  return logged(ctx, sql, params, where);
}

namespace {

Result<Row> first_row(Result<QueryResult> r) {
  if (!r) return std::unexpected(std::move(r).error());
  if (r->rows.empty()) return platform::fail_with(NoRows{});
  return std::move(r->rows.front());
}

Result<int64_t> affected(Result<QueryResult> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return r->rows_affected;
}

}  // namespace

// The whole result is fetched before the first row is taken, so a statement matching many rows
// still reads them all.
Result<Row> Conn::query_row(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                            std::source_location where) {
  return first_row(query(ctx, sql, params, where));
}

Result<int64_t> Conn::exec(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                           std::source_location where) {
  return affected(query(ctx, sql, params, where));
}

Status Conn::exec_script(const platform::Ctx& ctx, std::string_view sql, std::source_location where) {
  return scripted(ctx, sql, where);
}

Status Conn::scripted(const platform::Ctx& ctx, std::string_view sql, std::source_location where) {
  auto begin = std::chrono::system_clock::now();
  auto t0 = std::chrono::steady_clock::now();
  Status s = interruptible(ctx, [&] { return run_script(sql); });
  if (logger_) {
    SqlTrace t;
    t.where = where;
    t.begin = begin;
    t.elapsed = std::chrono::steady_clock::now() - t0;
    t.sql = sql;
    if (!s) t.error = &s.error();
    logger_->trace(t);
  }
  return s;
}

Status Conn::ping(const platform::Ctx& ctx) {
  return interruptible(ctx, [&] { return run_ping(); });
}

Status Conn::begin(const platform::Ctx& ctx) {
  if (in_tx_) return platform::fail("db Conn begin failed: a transaction is already open");
  KV_CHECK_WRAP(interruptible(ctx, [&] { return run_script(begin_sql()); }), "db Conn begin failed");
  in_tx_ = true;
  return {};
}

Status Conn::commit(const platform::Ctx& ctx) {
  if (!in_tx_) return platform::fail("db Conn commit failed: no open transaction");
  in_tx_ = false;
  KV_CHECK_WRAP(interruptible(ctx, [&] { return run_script("COMMIT"); }), "db Conn commit failed");
  return {};
}

Status Conn::rollback(const platform::Ctx& ctx) {
  if (!in_tx_) return platform::fail("db Conn rollback failed: no open transaction");
  // A context that has ended still lets the rollback start: it is what frees the server's locks.
  if (ctx.done()) return rollback_now();
  in_tx_ = false;
  KV_CHECK_WRAP(interruptible(ctx, [&] { return run_script("ROLLBACK"); }), "db Conn rollback failed");
  return {};
}

// Goes straight to run_script, since interruptible would run nothing under an ended context.
Status Conn::rollback_now() {
  if (!in_tx_) return platform::fail("db Conn rollback failed: no open transaction");
  in_tx_ = false;
  KV_CHECK_WRAP(run_script("ROLLBACK"), "db Conn rollback failed");
  return {};
}

Status Conn::transaction(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn) {
  if (in_tx_) return platform::fail("db Conn begin failed: a transaction is already open");
  KV_CHECK_WRAP(interruptible(ctx, [&] { return run_script(begin_sql()); }), "db Conn begin failed");
  // Set only once BEGIN succeeded, so a failed start leaves nothing to roll back.
  in_tx_ = true;
  Status s;
  try {
    s = fn(*this);
  } catch (...) {
    (void)rollback_now();
    throw;
  }
  if (s) {
    in_tx_ = false;
    s = interruptible(ctx, [&] { return run_script("COMMIT"); });
    if (s) return s;
    // COMMIT may not have run at all, for example when ctx ended during fn. The flag is restored
    // because rollback_now refuses to work without an open transaction.
    in_tx_ = true;
    s = std::unexpected(s.error().wrap("db Conn commit failed"));
  }
  // Rolling back must run even when the context has ended.
  if (in_tx_ && !broken()) (void)rollback_now();
  in_tx_ = false;
  return s;
}

}  // namespace tools::db
