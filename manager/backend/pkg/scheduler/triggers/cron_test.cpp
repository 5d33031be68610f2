/*
 * Checks cron parsing, the search for the next occurrence and the step trigger built on top of
 * them. One table of expression, start and expected answer feeds two tests: the first runs it
 * through Parse and Next, the second hands the same rows to Python's croniter, so the expected
 * column is itself verified by an independent implementation. Further tests cover refused
 * expressions, the trigger's offset and step arithmetic, and the agreement of Nth with repeated
 * Next. Instants are written and compared as text, converted by two small helpers, so a failure
 * prints readable times.
 */
#include "manager/backend/pkg/scheduler/triggers/cron.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/pkg/scheduler/triggers/triggers.hpp"

namespace manager::pkg::scheduler::triggers {
namespace {

using namespace std::chrono;

// Reads a UTC time, with or without a fraction of a second. Unreadable text marks the test failed
// but does not stop it: the caller goes on with the epoch, so a later mismatch around 1970 points
// back to here.
Time at(std::string_view text) {
  auto t = ::tools::db::parse_time_text(text);
  EXPECT_TRUE(t) << text;
  return t ? t->time : Time{};
}

// Brings an answer into the form of the table's want column: index 10 is the T after the ten
// characters of the date, and the last character is the Z.
std::string text_of(const std::optional<Time>& t) {
  if (!t) return "none";
  std::string s = ::tools::db::format_rfc3339_utc(*t);  // "2024-01-02T03:04:05Z"
  s[10] = ' ';
  s.pop_back();
  return s;
}

// Times stay as text because the same strings go both to at() and into the croniter input. Two
// rows with five fields are not classic either: the one with "?" and the 30th of February, which
// has no occurrence.
struct Row {
  const char* expr;
  const char* after;
  const char* want;  // "none" when there is no further occurrence
  bool classic;      // plain five fields (or a shorthand): checked against python3-croniter as well
};

// clang-format off
const Row kRows[] = {
  {"*/15 * * * *",            "2024-01-01 10:07:30", "2024-01-01 10:15:00", true},
  {"5-10/2 * * * *",          "2024-01-01 10:05:00", "2024-01-01 10:07:00", true},
  {"0 10 * * *",              "2024-01-01 10:00:00", "2024-01-02 10:00:00", true},   // strictly after
  {"0 10 * * *",              "2024-01-01 09:59:59.5", "2024-01-01 10:00:00", true},
  {"0 9 * * 1-5",             "2024-01-05 09:00:00", "2024-01-08 09:00:00", true},   // Friday to Monday
  {"30 2 1,15 * *",           "2024-01-15 02:30:00", "2024-02-01 02:30:00", true},
  {"0 0 * JAN,jul SUN",       "2024-01-31 00:00:00", "2024-07-07 00:00:00", true},
  {"0 12 * * sat",            "2024-03-01 00:00:00", "2024-03-02 12:00:00", true},
  {"0 0 * * 7",               "2024-09-02 00:00:00", "2024-09-08 00:00:00", true},   // 7 is Sunday
  {"0 0 * * MON-FRI",         "2024-09-06 00:00:00", "2024-09-09 00:00:00", true},
  {"0 0 29 2 *",              "2024-03-01 00:00:00", "2028-02-29 00:00:00", true},
  {"0 0 31 * *",              "2024-01-31 00:00:00", "2024-03-31 00:00:00", true},
  {"0 0 13 * FRI",            "2024-09-01 00:00:00", "2024-09-06 00:00:00", true},   // both day fields: either
  {"0 0 13 * FRI",            "2024-09-06 00:00:00", "2024-09-13 00:00:00", true},
  {"0 0 13 * *",              "2024-09-01 00:00:00", "2024-09-13 00:00:00", true},
  {"0 0 ? * FRI",             "2024-09-01 00:00:00", "2024-09-06 00:00:00", false},
  {"0 0 30 2 *",              "2024-01-01 00:00:00", "none", false},
  {"@hourly",                 "2024-01-03 10:00:00", "2024-01-03 11:00:00", true},
  {"@daily",                  "2024-01-03 10:00:00", "2024-01-04 00:00:00", true},
  {"@weekly",                 "2024-01-03 10:00:00", "2024-01-07 00:00:00", true},
  {"@monthly",                "2024-01-03 10:00:00", "2024-02-01 00:00:00", true},
  {"@yearly",                 "2024-01-03 10:00:00", "2025-01-01 00:00:00", true},
  {"@annually",               "2024-01-01 00:00:00", "2025-01-01 00:00:00", true},
  {"0 0 1 1 * 2030",          "2024-05-05 00:00:00", "2030-01-01 00:00:00", false},  // six fields: a year
  {"0 0 1 1 * 2020",          "2024-05-05 00:00:00", "none", false},
  {"0 12 * * * 2025-2026",    "2026-12-31 12:00:00", "none", false},
  {"0 0 * * * *",             "2099-12-31 00:00:00", "none", false},                 // no year after 2099
  {"30 0 9 * * * *",          "2024-01-01 09:00:30", "2024-01-02 09:00:30", false},  // seven: seconds first
  {"*/20 * * * * * 2024",     "2024-06-01 10:00:05", "2024-06-01 10:00:20", false},
  {"*/20 * * * * * 2024",     "2024-12-31 23:59:40", "none", false},
  {"0 0 12 * * * 2025 x y",   "2025-01-01 00:00:00", "2025-01-01 12:00:00", false},  // beyond seven ignored
};
// clang-format on

TEST(CronTest, NextOccurrences) {
  // A row that does not parse ends the test, since e could not be dereferenced; a wrong answer is
  // only recorded and the remaining rows still run.
  for (const Row& r : kRows) {
    auto e = CronExpression::Parse(r.expr);
    ASSERT_TRUE(e) << r.expr << ": " << e.error().what();
    // With "0 0 13 * FRI" after 2024-09-01 the answer is Friday the 6th, because a day matching
    // either day field counts; asked again from the 6th, it is the 13th.
    EXPECT_EQ(text_of(e->Next(at(r.after))), r.want) << r.expr << " after " << r.after;
  }
}

// Needs /usr/bin/python3 with the croniter module. The import stands outside the script's try, so
// a missing module ends the script with an error instead of printing "none" for each row.
TEST(CronTest, FiveFieldRowsAgreeWithCroniter) {
  ::tools::testing::TempDir dir;
  // Expressions contain spaces, so a tab separates the two columns.
  std::ofstream rows(dir.path() / "rows.txt");
  for (const Row& r : kRows) {
    if (r.classic) rows << r.expr << '\t' << r.after << '\n';
  }
  // Closing flushes the rows to disk; without it the child could read an empty or cut-off file.
  rows.close();
  // The unnamed stream is destroyed at the end of this statement, so the script is completely
  // written before the child starts. The script prints one line per input line, which lets the
  // answers be matched to rows by position.
  std::ofstream(dir.path() / "oracle.py") << R"py(import sys
from datetime import datetime, timezone
from croniter import croniter
for line in open(sys.argv[1]):
    expr, after = line.rstrip("\n").split("\t")
    start = datetime.fromisoformat(after).replace(tzinfo=timezone.utc)
    try:
        print(croniter(expr, start).get_next(datetime).strftime("%Y-%m-%d %H:%M:%S"))
    except Exception:
        print("none")
)py";
  ::tools::testing::Child py(
      {"/usr/bin/python3", (dir.path() / "oracle.py").string(), (dir.path() / "rows.txt").string()},
      ::tools::testing::environment_without("PYTHON"), dir.path());
  // The child must have ended well before its output is compared; its error text explains a
  // failure.
  ASSERT_EQ(py.wait(), 0) << py.err_text();
  std::istringstream out(py.out_text());
  // This loop has to skip the same rows in the same order as the one that wrote the file, or every
  // later answer would be held against the wrong row.
  for (const Row& r : kRows) {
    if (!r.classic) continue;
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << r.expr;
    EXPECT_EQ(line, r.want) << r.expr << " after " << r.after;
  }
}

TEST(CronTest, RefusedExpressions) {
  struct Bad {
    const char* expr;
    const char* error;  // the start of the message
  };
  // The numbers lie just outside their field's range: minute 60, hour 24, day 0, month 13, years
  // 1969 and 2100. "?" is refused for minutes although the day fields take it, and "1,,2" has an
  // empty list item.
  for (const Bad& b : {Bad{"", "missing field(s)"}, Bad{"* * * *", "missing field(s)"},
                       Bad{"@fortnightly", "cron unknown shorthand"}, Bad{"60 * * * *", "cron minute field"},
                       Bad{"* 24 * * *", "cron hour field"}, Bad{"* * 0 * *", "cron day of month field"},
                       Bad{"* * * 13 *", "cron month field"}, Bad{"* * * * FOO", "cron day of week field"},
                       Bad{"5-1 * * * *", "cron minute field"}, Bad{"*/0 * * * *", "cron minute field"},
                       Bad{"0 0 1 1 * 1969", "cron year field"}, Bad{"0 0 1 1 * 2100", "cron year field"},
                       Bad{"? * * * *", "cron minute field"}, Bad{"1,,2 * * * *", "cron minute field"}}) {
    auto e = CronExpression::Parse(b.expr);
    ASSERT_FALSE(e) << b.expr;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message may change freely.
    EXPECT_EQ(e.error().what().rfind(b.error, 0), 0u) << b.expr << ": " << e.error().what();
  }
}

// Worked example for the first case: 00:00 UTC minus the offset of -180 minutes is 03:00 local,
// the next 09:00 local follows, and adding the offset gives 06:00 UTC.
TEST(CronWithStepTest, StepsAndOffsets) {
  struct Case {
    const char* name;
    const char* expr;
    int offset;
    int step;
    // The last fire time handed to the trigger; without one the first occurrence is taken whatever
    // the step, provided the step is at least 1.
    std::optional<const char*> last;
    const char* after;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
    {"offset -180: 09:00 local is 06:00 UTC", "0 9 * * *", -180, 2, std::nullopt, "2024-01-01 00:00:00", "2024-01-01 06:00:00"},
    {"step 2 after a consumed fire time",     "0 9 * * *", -180, 2, "2024-01-01 06:00:00", "2024-01-01 06:00:00", "2024-01-03 06:00:00"},
    {"offset +60 moves the other way",        "0 9 * * *", 60, 1, std::nullopt, "2024-01-01 00:00:00", "2024-01-01 10:00:00"},
    {"offset shifts the day of week",         "0 1 * * MON", -180, 1, std::nullopt, "2024-01-07 12:00:00", "2024-01-07 22:00:00"},
    {"last fire time equal to the first",     "0 * * * *", 0, 3, "2024-01-01 11:00:00", "2024-01-01 10:30:00", "2024-01-01 11:00:00"},
    {"step 3 from an earlier last time",      "0 * * * *", 0, 3, "2024-01-01 10:00:00", "2024-01-01 10:00:00", "2024-01-01 13:00:00"},
    {"step below 1",                          "0 * * * *", 0, 0, std::nullopt, "2024-01-01 10:00:00", "none"},
    {"steps run out of years",                "0 0 1 1 * 2030", 0, 2, "2029-01-01 00:00:00", "2029-01-01 00:00:00", "none"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::optional<Time> last;
    if (c.last) last = at(*c.last);
    auto t = NewCronWithStepTrigger(c.expr, c.offset, c.step, last);
    ASSERT_TRUE(t) << c.name;
    // Each case builds its own trigger, because GetNextFireTime may store its answer and would
    // carry it into the next case.
    EXPECT_EQ(text_of((*t)->GetNextFireTime(at(c.after))), c.want) << c.name;
  }
  // The first answer becomes the last fire time, so asking again for the same instant answers the same.
  auto t = NewCronWithStepTrigger("0 * * * *", 0, 3, std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(text_of((*t)->GetNextFireTime(at("2024-01-01 10:30:00"))), "2024-01-01 11:00:00");
  // The candidate 11:00 equals the stored last fire time, so it is returned again without
  // stepping.
  EXPECT_EQ(text_of((*t)->GetNextFireTime(at("2024-01-01 10:30:00"))), "2024-01-01 11:00:00");
  // The next occurrence, 12:00, differs from the stored 11:00, so the third one after 11:00 is
  // taken.
  EXPECT_EQ(text_of((*t)->GetNextFireTime(at("2024-01-01 11:00:00"))), "2024-01-01 14:00:00");
  EXPECT_FALSE(NewCronWithStepTrigger("* * *", 0, 1, std::nullopt));
}

// The n-th occurrence, counted, is the one n steps of Next reach; and a step no walk could take in time is
// answered at once, at the year bound too.
TEST(CronTest, NthOccurrenceIsCountedNotWalked) {
  // The mix includes expressions that run out before 400 occurrences: "5,10 0-2 1 * * 2024-2026"
  // has 6 a day on 36 days, 216 in all, so from n = 217 on both ways must answer none.
  const char* exprs[] = {"0 9 * * MON-FRI",          "*/15 8-17 * * *", "30 10 29 2 *",    "0 0 13 * FRI",
                         "5,10 0-2 1 * * 2024-2026", "0 0 1 1 * 2030",  "*/20 * * * * * *"};
  // The second instant is itself an occurrence of "30 10 29 2 *" and must not be counted; the
  // third is the last second of a year.
  const char* afters[] = {"2024-01-01 00:00:00", "2024-02-29 10:30:00", "2024-12-31 23:59:59"};
  for (const char* expr : exprs) {
    auto e = CronExpression::Parse(expr);
    ASSERT_TRUE(e) << expr;
    for (const char* after : afters) {
      std::optional<Time> walked = at(after);
      for (std::uint64_t n = 1; n <= 400; ++n) {
        // Once the walk has ended it stays at none, which keeps an empty optional from being
        // dereferenced.
        walked = walked ? e->Next(*walked) : std::nullopt;
        ASSERT_EQ(text_of(e->Nth(at(after), n)), text_of(walked)) << expr << " after " << after << ", n " << n;
      }
    }
  }
  auto every_second = CronExpression::Parse("* * * * * * *");
  ASSERT_TRUE(every_second);
  // clang-format off
  const std::vector<std::pair<std::uint64_t, const char*>> far = {
      {2'000'000'000, "2087-05-18 03:33:20"},  // 2e9 seconds after 2024-01-01
      {2'400'000'000, "none"},                 // past the end of 2099
      {0,             "none"},
  };
  // clang-format on
  for (const auto& [n, want] : far) EXPECT_EQ(text_of(every_second->Nth(at("2024-01-01 00:00:00"), n)), want) << n;
}

}  // namespace
}  // namespace manager::pkg::scheduler::triggers
