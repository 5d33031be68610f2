#include "common/backend/cache-connector/drivers/driver-sqlite/checkpointer.hpp"

#include <chrono>
#include <memory>

#include <sqlite3.h>

#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"

namespace cache_connector::drivers::driver_sqlite {

Checkpointer::Checkpointer(std::string dsn, std::string pragmas, int background_frames, int inline_frames)
    : dsn_(std::move(dsn)),
      pragmas_(std::move(pragmas)),
      background_frames_(background_frames),
      inline_frames_(inline_frames),
      next_due_(background_frames),
      thread_([this](std::stop_token st) { Loop(st); }) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

int Checkpointer::Runs() const {
  std::lock_guard lk(m_);
  return runs_;
}

void Checkpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::Hook, this); }

// Runs on the committing connection's thread, after its commit, with the WAL's frame count.
int Checkpointer::Hook(void* self, sqlite3* db, const char* name, int frames) {
  auto* cp = static_cast<Checkpointer*>(self);
  if (frames >= cp->inline_frames_) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  bool wake = false;
  {
    std::lock_guard lk(cp->m_);
    if (frames < cp->background_frames_) {
      cp->next_due_ = cp->background_frames_;  // the WAL has restarted
    } else if (frames >= cp->next_due_) {
      // Once per background_frames_ new frames: the WAL keeps growing until one checkpoint has caught up
      // while no writer was at work, and a run per commit meanwhile would copy and sync a few pages each.
      cp->due_ = wake = true;
      cp->next_due_ = frames + cp->background_frames_;
    }
  }
  if (wake) cp->cv_.notify_one();
  return SQLITE_OK;
}

namespace {
// The pragmas of the checkpointer's own connection, run once when it opens.
constexpr std::chrono::seconds kOpenPragmasTimeout{30};
}  // namespace

void Checkpointer::Loop(std::stop_token stop) {
  std::unique_ptr<tools::db::sqlite::SqliteConn> conn;
  std::unique_lock lk(m_);
  while (cv_.wait(lk, stop, [this] { return due_; })) {
    due_ = false;
    lk.unlock();
    if (!conn) {  // opened on first use; a failure leaves the checkpoints to the inline path
      if (auto c = tools::db::sqlite::SqliteConn::open(dsn_);
          c && (*c)->exec_script(tools::platform::Ctx().with_timeout(kOpenPragmasTimeout), pragmas_))
        conn = std::move(*c);
    }
    const bool ran = conn && sqlite3_wal_checkpoint_v2(conn->native(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                                       nullptr) == SQLITE_OK;
    lk.lock();
    if (ran) ++runs_;
  }
}

}  // namespace cache_connector::drivers::driver_sqlite
