/*
 * Checks the cleaner's schedule, its pass over a real folder tree, and its stop on cancellation.
 * The fixture gives each test its own directory, a manual clock and a job whose log callbacks
 * append to vectors. Files are backdated against that clock, so their age in a pass is exact and
 * doesn't depend on how long the test runs. Tests then look at what is left on disk and at which
 * log levels were used.
 */
#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace manager::internal::tools::background_tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::tools::platform::ManualClock;

sys_seconds at(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

// The delay runs to 26 hours after the start of the current UTC day. At 01:30 that is 24.5 hours,
// so the 02:00 only half an hour away is passed over; at 23:00 it is 3 hours, and at 02:00 exactly
// a full day.
TEST(ClearTmpJob, NextRunIsTwoOClockUtcOfTheNextDay) {
  EXPECT_EQ(ClearTmpJob::NextRunDelay(at(2026, 3, 1, 1, 30)), hours(24) + minutes(30));
  EXPECT_EQ(ClearTmpJob::NextRunDelay(at(2026, 3, 1, 23, 0)), hours(3));
  EXPECT_EQ(ClearTmpJob::NextRunDelay(at(2026, 3, 1, 2, 0)), hours(24));
}

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests apart when several run at once.
    base_ = fs::temp_directory_path() / ("clear-tmp-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    // The root sits one level below base_, so a test can put files outside the root and TearDown
    // still removes them.
    root_ = base_ / "tmp";
    fs::create_directories(root_);
    // Starts at the real time because folders and links made by the tests get their times from the
    // system and must look young to the job.
    clock_ = std::make_shared<ManualClock>(system_clock::now());
  }
  void TearDown() override { fs::remove_all(base_); }
  // A file whose modification time lies age before the clock's now.
  void file(const fs::path& p, system_clock::duration age) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    auto t = clock_->now() - age;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // The first entry is the access time, the second the modification time that the pass compares.
    // The nanosecond count is split into seconds and remainder: 1,500,000,000 becomes 1 s and
    // 500,000,000 ns.
    timespec ts[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    // A failed ASSERT here leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  ClearTmpJob job() {
    // The callbacks hold this, so a job must not outlive the fixture. Messages from several jobs
    // in one test add up in the same vectors.
    return ClearTmpJob(root_.string(), clock_,
                       {.info = [this](const std::string& s) { info_.push_back(s); },
                        .warn = [this](const std::string& s) { warn_.push_back(s); },
                        .error = [this](const std::string& s) { error_.push_back(s); }});
  }
  fs::path base_, root_;
  std::shared_ptr<ManualClock> clock_;
  std::vector<std::string> info_, warn_, error_;
};

TEST_F(Pass, RemovesOldFilesAndEmptyFoldersKeepsTheRest) {
  file(root_ / "young.txt", hours(23));
  file(root_ / "old.txt", hours(25));
  // The walk goes into a folder before trying to remove it, so b goes once old.csv is gone, and
  // then a.
  file(root_ / "a/b/old.csv", hours(25));  // folders emptied in the same pass
  file(root_ / "keep/young.csv", hours(1));
  // Both folders are brand new and still go: age counts for files and links, not for folders.
  fs::create_directories(root_ / "empty/deeper");
  job().Do(::tools::platform::Ctx());
  EXPECT_TRUE(fs::exists(root_ / "young.txt"));
  EXPECT_FALSE(fs::exists(root_ / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(fs::exists(root_ / "keep/young.csv"));
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(warn_.empty());
  // an empty root stays
  fs::remove_all(root_ / "keep");
  fs::remove(root_ / "young.txt");
  job().Do(::tools::platform::Ctx());
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(Pass, MissingRootIsRecreatedWithAWarning) {
  fs::remove_all(root_);
  job().Do(::tools::platform::Ctx());
  EXPECT_TRUE(fs::is_directory(root_));
  ASSERT_EQ(warn_.size(), 1u);
  // rfind from position 0 tests for a prefix; the rest of the message holds the path and the
  // system's error text, which vary.
  EXPECT_EQ(warn_[0].rfind("background_tasks ClearTmpJob Do Open failed, recreating: ", 0), 0u) << warn_[0];
}

TEST_F(Pass, LinksAreNeverFollowed) {
  // old files outside the root, reachable through links inside it
  file(base_ / "outside/old.txt", hours(48));
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  fs::create_symlink(base_ / "outside/old.txt", root_ / "filelink");
  // Following either link would delete the 48-hour-old file outside the root.
  job().Do(::tools::platform::Ctx());
  EXPECT_TRUE(fs::exists(base_ / "outside/old.txt"));
  // the links themselves are young (just made), so they stay too
  EXPECT_TRUE(fs::is_symlink(root_ / "dirlink"));
  // a root that is itself a link is not walked
  fs::remove_all(root_);
  // The job examines the root with lstat, sees a link rather than a folder, logs an error and
  // returns without walking.
  fs::create_directory_symlink(base_ / "outside", root_);
  job().Do(::tools::platform::Ctx());
  EXPECT_TRUE(fs::exists(base_ / "outside/old.txt"));
  // One error over both passes also shows that the first pass, with links inside the root, logged
  // none.
  EXPECT_EQ(error_.size(), 1u);
}

TEST_F(Pass, StartStopsWithTheContext) {
  // The delay is always more than 2 hours, so only the cancellation can end Start within the test.
  auto j = job();
  auto [ctx, cancel] = ::tools::platform::Ctx().with_cancel();
  std::thread t([&, c = ctx] { j.Start(c); });
  cancel();
  // Joining first makes the other thread's write to info_ visible before it is read.
  t.join();
  ASSERT_EQ(info_.size(), 1u);
  EXPECT_EQ(info_[0], "ClearTmpJob stopped");
}

}  // namespace
}  // namespace manager::internal::tools::background_tasks
