/*
 * Lends database connections to one borrower at a time and takes them back through a state block
 * that the Pool and its handles share, so a handle may outlive the Pool and still return its
 * connection. One mutex guards the idle list, the open count and the logger. Opening a connection
 * and rolling one back can block, so both happen outside that mutex. The statement methods borrow
 * a connection, run on it and return it when their local handle goes out of scope.
 */
#include "common/backend/tools/db/pool.hpp"

#include <fmt/format.h>

namespace tools::db {

struct PooledConn::State {
  // The pool's own timer service when it was given none (declared first: it ends after the connections).
  std::unique_ptr<platform::TimerService> own_timers;
  Dialect dialect;
  ConnFactory factory;
  PoolOptions options;
  mutable std::mutex m;
  std::condition_variable_any cv;
  std::deque<std::unique_ptr<Conn>> idle;
  // Counts idle, lent and still opening connections together. With max_open 4, one idle and two
  // lent make 3, so one more may be opened.
  size_t open = 0;
  std::shared_ptr<SqlLogger> logger;

  // The rollback comes before the lock because it may take the full timeout, and it uses a fresh
  // context since the borrower's may have ended. Its result is dropped: broken() decides below
  // whether the connection is kept.
  void give_back(std::unique_ptr<Conn> c) {
    if (c->in_transaction()) (void)c->rollback(platform::Ctx().with_timeout(kGiveBackRollbackTimeout));
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard l(m);
      if (c->broken() || idle.size() >= options.max_idle) {
        drop = std::move(c);
        --open;
      } else {
        // Pool::set_logger reaches only idle connections, so one that was lent at the time catches
        // up here.
        c->set_logger(logger);
        idle.push_back(std::move(c));
      }
    }
    cv.notify_one();
    // drop closes outside the lock.
  }
};

// Returns the connection held so far before taking the other one. A defaulted assignment would
// destroy it without lowering the open count, and the pool would lose that slot for good.
PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

// Does nothing on an empty handle or on a second call, because both pointers are null after the
// first.
void PooledConn::release() {
  if (conn_ && state_) state_->give_back(std::move(conn_));
  conn_.reset();
  state_.reset();
}

std::shared_ptr<Pool> Pool::create(Dialect dialect, ConnFactory factory, PoolOptions options) {
  return std::make_shared<Pool>(dialect, std::move(factory), options);
}

Pool::Pool(Dialect dialect, ConnFactory factory, PoolOptions options) : state_(std::make_shared<PooledConn::State>()) {
  // With max_open 0 no acquire could ever succeed, so it is raised to 1; limits of 0 open and 4
  // idle become 1 and 1.
  if (options.max_open == 0) options.max_open = 1;
  if (options.max_idle > options.max_open) options.max_idle = options.max_open;
  state_->dialect = dialect;
  state_->factory = std::move(factory);
  if (options.timers == nullptr) {
    // Owned by the shared state and not by the Pool, so the raw pointer in options stays valid for
    // handles that outlive the Pool.
    state_->own_timers = std::make_unique<platform::TimerService>();
    options.timers = state_->own_timers.get();
  }
  state_->options = options;
}

Pool::~Pool() { close_idle(); }

Dialect Pool::dialect() const { return state_->dialect; }
const PoolOptions& Pool::options() const { return state_->options; }

Result<PooledConn> Pool::acquire(const platform::Ctx& ctx) {
  auto& st = *state_;
  std::unique_lock l(st.m);
  auto ready = [&] { return !st.idle.empty() || st.open < st.options.max_open; };
  if (!ready()) {
    ctx.wait_for(l, st.cv, st.options.acquire_timeout, ready);
    // Tests the condition again instead of the wait's outcome, so a connection freed just at the
    // timeout is still used.
    if (!ready()) {
      if (auto e = ctx.err()) return std::unexpected(e->wrap("db Pool acquire failed"));
      return platform::fail(fmt::format("db Pool acquire failed: no free connection within {} ms ({} open)",
                                        st.options.acquire_timeout.count(), st.open));
    }
  }
  if (!st.idle.empty()) {
    // The connection given back last: its server session is the warmest, and it holds the statements
    // the same callers prepared.
    auto c = std::move(st.idle.back());
    st.idle.pop_back();
    c->set_logger(st.logger);
    c->set_timers(st.options.timers);
    return PooledConn(state_, std::move(c));
  }
  // The slot is taken before unlocking; otherwise several threads could pass the limit while their
  // factories run. A failed factory gives it back below and wakes a waiter.
  ++st.open;
  auto logger = st.logger;
  l.unlock();
  auto c = st.factory();
  if (!c || !*c) {
    {
      std::lock_guard g(st.m);
      --st.open;
    }
    st.cv.notify_one();
    if (!c) return std::unexpected(c.error().wrap("db Pool acquire failed"));
    return platform::fail("db Pool acquire failed: the connection factory gave nothing");
  }
  (*c)->set_logger(logger);
  (*c)->set_timers(st.options.timers);
  return PooledConn(state_, std::move(*c));
}

Result<QueryResult> Pool::query(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                                std::source_location where) {
  auto c = KV_TRY(acquire(ctx));
  return c->query(ctx, sql, params, where);
}

Result<Row> Pool::query_row(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                            std::source_location where) {
  auto c = KV_TRY(acquire(ctx));
  return c->query_row(ctx, sql, params, where);
}

Result<int64_t> Pool::exec(const platform::Ctx& ctx, std::string_view sql, const Params& params,
                           std::source_location where) {
  auto c = KV_TRY(acquire(ctx));
  return c->exec(ctx, sql, params, where);
}

Status Pool::exec_script(const platform::Ctx& ctx, std::string_view sql, std::source_location where) {
  auto c = KV_TRY(acquire(ctx));
  return c->exec_script(ctx, sql, where);
}

Status Pool::transaction(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn) {
  auto c = KV_TRY(acquire(ctx));
  return c->transaction(ctx, fn);
}

void Pool::set_logger(std::shared_ptr<SqlLogger> logger) {
  std::lock_guard l(state_->m);
  state_->logger = logger;
  for (auto& c : state_->idle) c->set_logger(logger);
}

std::shared_ptr<SqlLogger> Pool::logger() const {
  std::lock_guard l(state_->m);
  return state_->logger;
}

size_t Pool::open_count() const {
  std::lock_guard l(state_->m);
  return state_->open;
}

size_t Pool::idle_count() const {
  std::lock_guard l(state_->m);
  return state_->idle.size();
}

void Pool::close_idle() {
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard l(state_->m);
    drop.swap(state_->idle);
    // The count drops under the lock, while the connections close when drop is destroyed at the
    // end, after the lock is released.
    state_->open -= drop.size();
  }
  state_->cv.notify_all();
}

}  // namespace tools::db
