#pragma once
// The statement log of the database layer. Every statement run through a Conn is reported to its
// SqlLogger (when one is set) with where it was issued, how long it took, the rows affected and the
// error. WriterSqlLogger is the standard one: by default it writes failing statements only (slow ones,
// above 200 ms, are warnings and show from level Warn), skips "no rows" look-ups, colours its lines and
// stamps them with the local date and time. The destination can be replaced at any time.
//
// Parameter values are never written: a statement is logged with its placeholders.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace tools::db {

enum class SqlLogLevel { Silent = 1, Error = 2, Warn = 3, Info = 4 };

struct SqlTrace {
  std::source_location where;
  std::chrono::system_clock::time_point begin;
  std::chrono::nanoseconds elapsed{0};
  std::string_view sql;
  size_t param_count = 0;
  // Rows affected; nullopt when unknown (shown as "-").
  std::optional<int64_t> rows;
  // The statement's error, nullptr on success.
  const platform::Error* error = nullptr;
};

class SqlLogger {
 public:
  virtual ~SqlLogger() = default;
  virtual void trace(const SqlTrace& t) = 0;
};

struct SqlLogConfig {
  SqlLogLevel level = SqlLogLevel::Error;
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  bool colorful = true;
  bool ignore_no_rows = true;
};

class WriterSqlLogger final : public SqlLogger {
 public:
  // Receives one complete entry (it starts with "\r\n").
  using Writer = std::function<void(std::string_view entry)>;
  // Standard output.
  static Writer stdout_writer();

  explicit WriterSqlLogger(SqlLogConfig config = {}, Writer writer = stdout_writer());
  void set_writer(Writer writer);
  const SqlLogConfig& config() const { return config_; }
  void trace(const SqlTrace& t) override;

  // The entry text for a trace at the given kind ("error", "slow", "info"); exposed for tests.
  std::string format(const SqlTrace& t, std::string_view kind) const;

 private:
  SqlLogConfig config_;
  mutable std::mutex m_;
  Writer writer_;
};

}  // namespace tools::db
