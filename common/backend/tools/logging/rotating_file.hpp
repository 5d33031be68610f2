#pragma once
// A log file that rotates by size: when a write would make it larger than the limit, the file is moved
// beside itself as <base>-<UTC time YYYY-MM-DDThh-mm-ss.mmm><ext> and a new one is started. A background
// task gzips rotated files (".gz" appended), keeps at most max_backups of them and none older than
// max_age_days.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging {

struct RotatingFileOptions {
  std::string filename;
  uint64_t max_size_bytes = 500ull * 1024 * 1024;
  int max_backups = 3;    // 0: keep all
  int max_age_days = 28;  // 0: no age limit
  bool compress = true;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions o);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status write(std::string_view bytes) override;
  // Moves the current file aside now and starts a new one.
  Status rotate();
  // Waits until the background task has nothing left to do (tests).
  void wait_idle();
  const RotatingFileOptions& options() const { return o_; }

  // The name of a rotated file for the time t.
  static std::string backup_name(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  Status open_existing_or_new(size_t write_len);
  Status open_new();
  Status rotate_locked();
  void mill_loop();
  void mill_once();

  RotatingFileOptions o_;
  std::mutex m_;
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex mill_m_;
  std::condition_variable mill_cv_;
  bool mill_requested_ = false;
  bool mill_busy_ = false;
  bool stopping_ = false;
  std::jthread mill_;
};

}  // namespace tools::logging
