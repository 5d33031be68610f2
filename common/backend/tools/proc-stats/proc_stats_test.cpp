/*
 * Checks the readings against a folder of fixture files laid out like /proc, then against the
 * running test process itself. The fixture tests rewrite the files between calls and pass in the
 * wall time, so their expected percentages follow from the numbers written and not from the
 * machine's load.
 */
#include "common/backend/tools/proc-stats/proc_stats.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tools::proc_stats::Process;

namespace {

// A fake /proc with one process (pid 42) whose files the test writes.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's folders.
    root_ = fs::temp_directory_path() / ("proc-stats-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "42");
    Write("meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // A stat line whose command name holds spaces and parentheses; utime/stime in clock ticks.
  void Stat(long utime, long stime) {
    // After the last parenthesis S is piece 0, which puts utime at piece 11 and stime at 12, where
    // ReadCpuTime() looks for them.
    Write("42/stat", "42 (a) b (c)) S 1 42 42 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
                         std::to_string(stime) + " 0 0 20 0 1 0 100 1000 50\n");
  }
  fs::path root_;
};

TEST_F(FakeProc, CpuIsZeroFirstThenDeltaOverWallTime) {
  const long hz = sysconf(_SC_CLK_TCK);
  // hz ticks are one processor-second, whatever the tick rate of the machine.
  Stat(hz, 0);
  auto p = Process::Open(42, root_.string());
  ASSERT_TRUE(p) << p.error().what();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(*p->CpuPercent(t0), 0.0);
  // One and a half processor-seconds more over one wall second: 150 percent.
  Stat(2 * hz, hz / 2);
  EXPECT_NEAR(*p->CpuPercent(t0 + std::chrono::seconds(1)), 150.0, 1.0);
  // Nothing used: 0.
  EXPECT_NEAR(*p->CpuPercent(t0 + std::chrono::seconds(2)), 0.0, 1e-9);
}

TEST_F(FakeProc, MemoryIsResidentOverTotal) {
  const long page = sysconf(_SC_PAGESIZE);
  // 100,000 kB resident of 1,000,000 kB: 10 percent.
  Write("42/statm", "99999 " + std::to_string(100000L * 1024 / page) + " 10 1 0 5 0\n");
  auto p = Process::Open(42, root_.string());
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p->MemoryPercent(), 10.0f, 0.01f);
}

TEST_F(FakeProc, ErrorsForMissingOrMalformedFiles) {
  EXPECT_FALSE(Process::Open(7, root_.string()));  // no such process
  // Opening needs only the folder, so it succeeds although no stat file exists yet.
  auto p = Process::Open(42, root_.string());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->CpuPercent());  // no stat file
  Write("42/stat", "42 no-parenthesis S 1\n");
  EXPECT_FALSE(p->CpuPercent());
  Write("42/statm", "12\n");
  EXPECT_FALSE(p->MemoryPercent());
  // A valid statm makes sure the next failure comes from meminfo, which the check of the message
  // confirms.
  Write("42/statm", "12 3 1 1 0 1 0\n");
  Write("meminfo", "MemFree: 1 kB\n");
  auto m = p->MemoryPercent();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().what().find("MemTotal"), std::string::npos);
}

TEST(ProcStatsSelf, ReadsOwnProcessAndSeesLoad) {
  auto p = Process::Self();
  ASSERT_TRUE(p) << p.error().what();
  // Stores the starting sample, so the load made below falls into the next interval.
  EXPECT_EQ(*p->CpuPercent(), 0.0);
  auto mem = p->MemoryPercent();
  ASSERT_TRUE(mem) << mem.error().what();
  EXPECT_GT(*mem, 0.0f);
  EXPECT_LT(*mem, 100.0f);
  // Spin until the process has used measurable processor time.
  auto start = tools::proc_stats::ReadCpuTime(::getpid());
  ASSERT_TRUE(start);
  std::atomic<std::uint64_t> sink{0};
  // Processor time advances in clock ticks, so the loop waits for 50 ms of it, which is 5 ticks at
  // 100 per second.
  while (*tools::proc_stats::ReadCpuTime(::getpid()) - *start < std::chrono::milliseconds(50)) {
    for (int i = 0; i < 100000; ++i) sink += i;
  }
  EXPECT_GT(*p->CpuPercent(), 0.0);
}

}  // namespace
