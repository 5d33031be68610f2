/*
 * Takes and gives back one exclusive lock per database, with a mechanism chosen by the
 * connection's dialect. acquire fills in what release later needs: conn_ for a server-side lock,
 * fd_ for a lock file. A failed acquire leaves conn_ null, so destroying the half-built object at
 * most closes the descriptor. The connection is kept as a raw pointer and has to outlive the lock.
 */
#include "common/backend/migrations/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace migrations {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

// The advisory lock key: FNV-1a 64 of "migrations.run", as a signed 64-bit value.
constexpr std::int64_t kPgKey = [] {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : std::string_view("migrations.run")) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(h);
}();

}  // namespace

// Emptying conn_ and fd_ in the source makes its destructor release nothing, so the lock keeps one
// holder.
RunLock::RunLock(RunLock&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      alive_(std::move(o.alive_)) {}

RunLock& RunLock::operator=(RunLock&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    name_ = std::move(o.name_);
    fd_ = std::exchange(o.fd_, -1);
    alive_ = std::move(o.alive_);
  }
  return *this;
}

void RunLock::release() {
  // Watchers see the lock as gone before the unlock query, which may fail or take up to
  // kReleaseTimeout.
  alive_.reset();
  // On a broken connection there is nothing to unlock, since a server-side lock ends with its
  // session.
  if (conn_ && !conn_->broken()) {
    const auto ctx = tools::platform::Ctx().with_timeout(kReleaseTimeout);
    if (conn_->dialect() == tools::db::Dialect::Postgres)
      (void)conn_->query(ctx, "SELECT pg_advisory_unlock(?)", {kPgKey});
    else (void)conn_->query(ctx, "SELECT RELEASE_LOCK(?)", {name_});
  }
  conn_ = nullptr;
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<RunLock> RunLock::acquire(tools::db::Conn& conn, const tools::platform::Ctx& ctx,
                                 const std::function<void()>& wait_note) {
  RunLock lock;
  lock.alive_ = std::make_shared<const bool>(true);
  switch (conn.dialect()) {
    case tools::db::Dialect::Postgres: {
      // The try form returns at once, so wait_note can run before the blocking call below.
      auto now = conn.query_row(ctx, "SELECT pg_try_advisory_lock(?) AS got", {kPgKey});
      if (!now) return fail_wrap(now.error(), "migrations lock failed");
      if (!now->get<bool>("got").value_or(false)) {
        if (wait_note) wait_note();
        auto r = conn.query(ctx, "SELECT pg_advisory_lock(?)", {kPgKey});
        if (!r) return fail_wrap(r.error(), "migrations lock failed");
      }
      lock.conn_ = &conn;
      return lock;
    }
    case tools::db::Dialect::Mysql: {
      auto db = conn.query_row(ctx, "SELECT DATABASE() AS db");
      if (!db) return fail_wrap(db.error(), "migrations lock failed");
      // The prefix takes 11 bytes, so the cut to 64 leaves 53 for the schema name.
      lock.name_ = "migrations." + db->get_opt<std::string>("db").value_or(std::nullopt).value_or("");
      // GET_LOCK names are at most 64 characters.
      if (lock.name_.size() > 64) lock.name_.resize(64);
      bool noted = false;
      for (;;) {
        // The first try has timeout 0, later ones wait 5 seconds each. A result other than 1
        // starts another round, until ctx makes the query fail.
        auto r = conn.query_row(ctx, "SELECT GET_LOCK(?, ?) AS got", {lock.name_, int64_t(noted ? 5 : 0)});
        if (!r) return fail_wrap(r.error(), "migrations lock failed");
        if (r->get_opt<int64_t>("got").value_or(std::nullopt).value_or(0) == 1) break;
        if (!noted && wait_note) wait_note();
        noted = true;
      }
      lock.conn_ = &conn;
      return lock;
    }
    case tools::db::Dialect::Sqlite: {
      auto list = conn.query(ctx, "PRAGMA database_list");
      if (!list) return fail_wrap(list.error(), "migrations lock failed");
      std::string file;
      for (const auto& row : list->rows) {
        if (row.get_opt<std::string>("name").value_or(std::nullopt).value_or("") == "main")
          file = row.get_opt<std::string>("file").value_or(std::nullopt).value_or("");
      }
      if (file.empty()) return lock;  // an in-memory database belongs to this connection alone
      std::string path = file + ".migrate-lock";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return fail(fmt::format("migrations lock failed: open {}: {}", path, std::strerror(errno)));
      // Stored before flock, so the error returns below close the descriptor through the
      // destructor.
      lock.fd_ = fd;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      if (wait_note) wait_note();
      while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
          return fail(fmt::format("migrations lock failed: flock {}: {}", path, std::strerror(errno)));
        // Polling every 50 ms instead of blocking in flock lets ctx end the wait.
        if (!ctx.sleep_for(std::chrono::milliseconds(50))) return fail_wrap(*ctx.err(), "migrations lock failed");
      }
      return lock;
    }
  }
  return fail("migrations lock failed: unknown dialect");
}

}  // namespace migrations
