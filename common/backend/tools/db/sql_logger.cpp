/*
 * Turns each reported statement into at most one log entry and hands it to a replaceable writer.
 * trace picks the kind from the error, the elapsed time and the configured level, format builds
 * the whole text without taking the lock, and the writer then runs under the mutex shared with
 * set_writer. The configuration is set in the constructor and only read afterwards, which is why
 * format and trace use it unlocked.
 */
#include "common/backend/tools/db/sql_logger.hpp"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "common/backend/tools/db/db_error.hpp"

namespace tools::db {

namespace {
constexpr const char* kReset = "\033[0m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kBlueBold = "\033[34;1m";
constexpr const char* kRedBold = "\033[31;1m";

std::string local_stamp(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

WriterSqlLogger::Writer WriterSqlLogger::stdout_writer() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

WriterSqlLogger::WriterSqlLogger(SqlLogConfig config, Writer writer) : config_(config), writer_(std::move(writer)) {}

void WriterSqlLogger::set_writer(Writer writer) {
  std::lock_guard l(m_);
  writer_ = std::move(writer);
}

std::string WriterSqlLogger::format(const SqlTrace& t, std::string_view kind) const {
  bool c = config_.colorful;
  std::string where = fmt::format("{}:{}", t.where.file_name(), t.where.line());
  double ms = std::chrono::duration<double, std::milli>(t.elapsed).count();
  std::string rows = t.rows ? std::to_string(*t.rows) : "-";
  // The stamp is the moment of formatting, not t.begin.
  std::string head = "\r\n" + local_stamp(std::chrono::system_clock::now()) + " ";
  std::string sql(t.sql);
  if (t.param_count > 0) sql += fmt::format(" [{} bound parameter{}]", t.param_count, t.param_count == 1 ? "" : "s");
  if (kind == "error") {
    std::string err = t.error ? t.error->what() : "";
    if (c)
      return head + fmt::format("{}{} {}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen, where, kRed, err, kYellow, ms,
                                kBlueBold, rows, kReset, sql, kReset);
    return head + fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", where, err, ms, rows, sql);
  }
  if (kind == "slow") {
    std::string slow =
        fmt::format("SLOW SQL >= {:.0f}ms", std::chrono::duration<double, std::milli>(config_.slow_threshold).count());
    if (c)
      return head + fmt::format("{}{} {}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen, where, kYellow, slow, kRedBold,
                                ms, kYellow, rows, kMagenta, sql, kReset);
    return head + fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", where, slow, ms, rows, sql);
  }
  if (c)
    return head + fmt::format("{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen, where, kYellow, ms, kBlueBold, rows,
                              kReset, sql, kReset);
  return head + fmt::format("{}\n[{:.3f}ms] [rows:{}] {}", where, ms, rows, sql);
}

void WriterSqlLogger::trace(const SqlTrace& t) {
  if (config_.level <= SqlLogLevel::Silent) return;
  std::string entry;
  // An ignored no-rows error fails this test and, because error is set, the two below as well, so
  // it is dropped even when slow.
  if (t.error && config_.level >= SqlLogLevel::Error && !(config_.ignore_no_rows && is_no_rows(*t.error))) {
    entry = format(t, "error");
  } else if (!t.error && t.elapsed > config_.slow_threshold && config_.slow_threshold.count() != 0 &&
             config_.level >= SqlLogLevel::Warn) {
    // Needs more than the threshold, so exactly 200 ms is not slow under the default; a threshold
    // of 0 turns the check off. At level Info a slow statement lands here and gets no second info
    // entry.
    entry = format(t, "slow");
  } else if (config_.level == SqlLogLevel::Info && !t.error) {
    entry = format(t, "info");
  } else {
    return;
  }
  // Held during the call, so entries do not interleave; the writer must not call trace or
  // set_writer on the same logger, as the mutex is not recursive.
  std::lock_guard l(m_);
  if (writer_) writer_(entry);
}

}  // namespace tools::db
