#pragma once
// The lock that serialises migration runs on one database: held for a whole run, so a second process
// started at the same time waits, then finds nothing left to do.
//   PostgreSQL: a session advisory lock (per database) on the runner's connection.
//   MySQL / MariaDB: GET_LOCK on a name made of "migrations." and the schema name.
//   SQLite: an exclusive flock(2) on "<database file>.migrate-lock" beside the database file (never on the
//   database file itself: closing another descriptor of it would drop SQLite's own locks).
// The lock ends when the RunLock goes away, or with the connection.
//
//   auto lock = KV_TRY(migrations::RunLock::acquire(conn, ctx, log));
//   ... migrate ...

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace migrations {

using tools::platform::Result;
using tools::platform::Status;

// How long giving the lock back may take (it runs from the destructor, outside any caller's context).
inline constexpr std::chrono::seconds kReleaseTimeout{30};

class RunLock {
 public:
  // Waits until the lock is free (ctx bounds the wait). wait_note is called once when another run holds it.
  static Result<RunLock> acquire(tools::db::Conn& conn, const tools::platform::Ctx& ctx,
                                 const std::function<void()>& wait_note = {});
  RunLock(RunLock&& o) noexcept;
  RunLock& operator=(RunLock&& o) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { release(); }

  void release();
  bool held() const { return alive_ != nullptr; }
  // Expires when the lock is released.
  std::weak_ptr<const bool> watch() const { return alive_; }

 private:
  RunLock() = default;
  tools::db::Conn* conn_ = nullptr;  // PostgreSQL, MySQL
  std::string name_;                 // MySQL's lock name
  int fd_ = -1;                      // SQLite
  std::shared_ptr<const bool> alive_;
};

}  // namespace migrations
