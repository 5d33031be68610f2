/*
 * Exercises the file area on a real directory with real timers: a normal save, a source that
 * breaks midway, and files left from before the start. The fixture collects the lines reported by
 * the timers, and the tests poll both the disk and those lines, because removal happens some time
 * after the save returns.
 */
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace dashboard::internal::repository {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool poll(F&& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A source that gives some bytes and then fails.
struct FailingBuf : std::streambuf {
  // The get area set in underflow points into this string, so it must live as long as the buffer
  // is read.
  std::string head = "partial";
  bool given = false;
  int_type underflow() override {
    // The first call hands out the 7 bytes of head; the next one, made when they are used up,
    // throws.
    if (given) throw std::ios_base::failure("source broke");
    given = true;
    setg(head.data(), head.data(), head.data() + head.size());
    return traits_type::to_int_type(head[0]);
  }
};

// Members are destroyed in reverse order: timers goes before lines and m, which the line callback
// uses, and dir goes last. The callback captures this, so the fixture must stay in place while
// timers are pending.
struct Fixture {
  ::tools::testing::TempDir dir;
  // Guards lines, which the callback appends to while a test may be counting.
  std::mutex m;
  std::vector<std::string> lines;
  ::tools::platform::TimerService timers;
  std::shared_ptr<::tools::logging::Logger> log = std::make_shared<::tools::logging::Logger>();
  ::tools::platform::Ctx ctx;

  std::string area() const { return dir.path().string() + "/storage/tmp"; }
  // Gives a null pointer after recording a test failure when the area cannot be made.
  std::shared_ptr<TmpFileRepo> make(std::chrono::nanoseconds leftover = kTmpFileLifetime) {
    log->set_output(std::make_shared<::tools::logging::DiscardWriter>());
    auto r = NewFileSystemRepo(
        area(), timers, log,
        [this](const std::string& s) {
          std::lock_guard l(m);
          lines.push_back(s);
        },
        leftover);
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : nullptr;
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& s : lines) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST(TmpFileRepo, ReadableAtOnceGoneAfterItsLifetime) {
  Fixture f;
  auto tmp = f.make();
  std::istringstream src("<svg/>");
  auto name = SaveTemp(*tmp, f.ctx, "*", src, 300ms, *f.log);
  ASSERT_TRUE(name) << name.error().what();
  // The "*" of the pattern is replaced by decimal digits only, and nothing is added around them.
  EXPECT_EQ(name->find_first_not_of("0123456789"), std::string::npos);
  // Relative names use only their last element.
  auto opened = tmp->OpenRelative(f.ctx, "../../" + *name);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(*opened->read_all(), "<svg/>");
  EXPECT_EQ(tmp->RelativeToAbsolutePath("a/b/" + *name), tmp->RelativeToAbsolutePath(*name));

  ASSERT_TRUE(poll([&] { return !fs::exists(f.area() + "/" + *name); }));
  // Waited for separately, as the file can be gone a moment before the line about it arrives.
  ASSERT_TRUE(poll([&] { return f.count("repository/TmpFileRepo SaveTemp deleted file:") == 1; }));
  // This shorter prefix also matches "deleted file:", so a total of 1 shows that no other delete
  // outcome was reported.
  EXPECT_EQ(f.count("repository/TmpFileRepo SaveTemp delete"), 1u);

  auto gone = tmp->OpenRelative(f.ctx, *name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "repository fileSystemRepo OpenRelative Open filed");
  auto del = tmp->DeleteRelative(f.ctx, "../x");  // x inside the area, which does not exist
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "repository fileSystemRepo DeleteRelative Remove failed");
  // With x now in the area, the same "../x" succeeds and removes that very file, which shows that
  // the folder part is ignored.
  std::ofstream(f.area() + "/x") << "x";
  EXPECT_TRUE(tmp->DeleteRelative(f.ctx, "../x"));
  EXPECT_FALSE(fs::exists(f.area() + "/x"));
}

TEST(TmpFileRepo, FailingSourceAnswersTheCopyErrorAndThePartStillGoes) {
  Fixture f;
  auto tmp = f.make();
  FailingBuf buf;
  std::istream src(&buf);
  std::size_t before = 0;
  // The area is empty before the save, so finding it empty at the end means the partial file was
  // removed.
  for (auto& e : fs::directory_iterator(f.area())) before += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(before, 0u);
  auto name = SaveTemp(*tmp, f.ctx, "*", src, 300ms, *f.log);
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().what().find("repository fileSystemRepo SaveTemp Copy failed"), std::string::npos)
      << name.error().what();
  ASSERT_TRUE(poll([&] { return f.count("repository/TmpFileRepo SaveTemp deleted file:") == 1; }));
  EXPECT_TRUE(fs::is_empty(f.area()));
}

TEST(TmpFileRepo, LeftoversOfAKilledProcessGoAtStart) {
  Fixture f;
  fs::create_directories(f.area());
  std::ofstream(f.area() + "/1234") << "export of the last run";
  // Backdated by 10 minutes, well past the 2 s leftover age given below; 5678 keeps its fresh
  // time.
  fs::last_write_time(f.area() + "/1234", fs::file_time_type::clock::now() - 10min);
  std::ofstream(f.area() + "/5678") << "young";
  auto tmp = f.make(2s);
  // Checked without polling: the old file is gone by the time the area has been made.
  EXPECT_FALSE(fs::exists(f.area() + "/1234"));
  EXPECT_TRUE(fs::exists(f.area() + "/5678"));
  // The young file is not kept for good either; it goes later, without a restart.
  ASSERT_TRUE(poll([&] { return !fs::exists(f.area() + "/5678"); }));

  // A root that cannot be made stops the start.
  std::ofstream(f.dir.path().string() + "/file") << "x";
  // "file" is a regular file, so no directory can be made beneath it.
  auto bad = NewFileSystemRepo(f.dir.path().string() + "/file/tmp", f.timers, f.log, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "repository NewFileSystemRepo MkdirAll failed");
}

}  // namespace
}  // namespace dashboard::internal::repository
