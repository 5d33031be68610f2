#pragma once

// Checkpoints of the store's WAL off the writers' path. A loaded cache file gets one commit per load
// chunk, and a checkpoint (copying the WAL's pages into the database file and syncing both) inside one of
// those commits stalls the load for as long as the sync takes. Instead, every connection of the store
// reports its commits through the WAL hook; once the WAL holds `background_frames` frames, the
// checkpointer's own thread runs a passive checkpoint on its own connection while the writers go on.
// Should that fall behind (or fail), the committing connection checkpoints inline once the WAL holds
// `inline_frames`, as SQLite's automatic checkpoint does, so the WAL stays bounded either way.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

struct sqlite3;

namespace cache_connector::drivers::driver_sqlite {

class Checkpointer {
 public:
  Checkpointer(std::string dsn, std::string pragmas, int background_frames, int inline_frames);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the WAL hook on a connection of the store (in place of the automatic checkpoint).
  void Attach(sqlite3* db);
  // Ends the thread and closes its connection (joined; idempotent).
  void Stop();

  // Passive checkpoints run by the thread so far (for tests).
  int Runs() const;

 private:
  static int Hook(void* self, sqlite3* db, const char* name, int frames);
  void Loop(std::stop_token stop);

  const std::string dsn_, pragmas_;
  const int background_frames_, inline_frames_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  int next_due_;  // the WAL size that wakes the thread next
  bool due_ = false;
  int runs_ = 0;
  std::jthread thread_;
};

}  // namespace cache_connector::drivers::driver_sqlite
