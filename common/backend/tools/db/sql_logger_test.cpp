/*
 * Checks which traces WriterSqlLogger writes and what an entry contains, by passing hand-made
 * SqlTrace values to a writer that collects the entries in vectors. Each test changes one trace
 * step by step, so fields such as error keep their value until set again.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

using namespace tools::db;
using namespace std::chrono_literals;

TEST(SqlLogger, DefaultsWriteOnlyFailuresAndSkipNoRows) {
  std::vector<std::string> lines;
  WriterSqlLogger log(SqlLogConfig{}, [&](std::string_view s) { lines.emplace_back(s); });
  SqlTrace t;
  t.sql = "SELECT * FROM users WHERE login = $1";
  t.param_count = 1;
  // 1.5 ms with no error stays out at the default level Error.
  t.elapsed = 1500us;
  log.trace(t);  // success
  t.elapsed = 900ms;
  log.trace(t);  // slow: a warning, below the configured level
  tools::platform::Error nf = tools::platform::Error::of(NoRows{});
  t.error = &nf;
  log.trace(t);
  EXPECT_TRUE(lines.empty());

  tools::platform::Error boom("ERROR: relation \"users\" does not exist (SQLSTATE 42P01)");
  t.error = &boom;
  t.where = std::source_location::current();
  // 1234567 ns is 1.234567 ms, which three decimals round to the 1.235 expected below.
  t.elapsed = 1234567ns;
  t.rows.reset();
  log.trace(t);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.substr(0, 2), "\r\n");
  EXPECT_NE(l.find("sql_logger_test.cpp:"), std::string::npos) << "the source position";
  EXPECT_NE(l.find("relation \"users\" does not exist"), std::string::npos);
  EXPECT_NE(l.find("[1.235ms]"), std::string::npos);
  EXPECT_NE(l.find("[rows:-]"), std::string::npos);
  EXPECT_NE(l.find("SELECT * FROM users WHERE login = $1"), std::string::npos);
  EXPECT_NE(l.find("\033["), std::string::npos) << "coloured by default";
}

TEST(SqlLogger, WarnLevelShowsSlowStatementsAndWriterCanBeReplaced) {
  std::vector<std::string> a, b;
  WriterSqlLogger log(SqlLogConfig{.level = SqlLogLevel::Warn, .colorful = false},
                      [&](std::string_view s) { a.emplace_back(s); });
  SqlTrace t;
  t.sql = "SELECT pg_sleep(1)";
  // Above the default 200 ms threshold, which this configuration leaves unchanged.
  t.elapsed = 250ms;
  t.rows = 1;
  log.trace(t);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].find("SLOW SQL >= 200ms"), std::string::npos);
  EXPECT_NE(a[0].find("[rows:1]"), std::string::npos);
  EXPECT_EQ(a[0].find("\033["), std::string::npos);
  log.set_writer([&](std::string_view s) { b.emplace_back(s); });
  // 150 ms stays under the threshold and 201 ms passes it, so the new writer gets one entry and
  // the old one none.
  t.elapsed = 150ms;
  log.trace(t);
  t.elapsed = 201ms;
  log.trace(t);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
}
