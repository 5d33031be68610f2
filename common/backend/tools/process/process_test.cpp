#include "common/backend/tools/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tools::process {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex m;
  std::vector<std::string> v;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard g(m);
      v.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return v;
  }
};

TEST(Process, OutputLinesStdinAndExitStatus) {
  Lines lines;
  Spec s{.path = "sh", .args = {"-c", "read x; echo \"got $x\"; echo to-stderr >&2; printf tail; exit 3"}};
  s.stdin_data = "secret\n";
  s.output = lines.sink();
  {
    auto p = Process::start(s);
    ASSERT_TRUE(p) << p.error().what();
    auto st = (*p)->wait();
    EXPECT_TRUE(st.exited());
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(st.text(), "exit status 3");
    EXPECT_FALSE((*p)->kill());  // already reaped
  }                              // the destructor waits for the reader
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"got secret", "to-stderr", "tail"}));
}

TEST(Process, KillEndsTheWholeGroupAndReaps) {
  auto p = Process::start({.path = "/bin/sh", .args = {"-c", "sleep 100 & sleep 100; wait"}});
  ASSERT_TRUE(p);
  pid_t pgid = (*p)->pid();
  EXPECT_EQ(getpgid(pgid), pgid);  // a group of its own
  EXPECT_EQ(live_children(), 1u);
  ASSERT_TRUE((*p)->kill());
  auto st = (*p)->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->text(), "signal: killed");
  // Nothing of the group is left and no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(-pgid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pgid)));
  EXPECT_EQ(live_children(), 0u);
}

TEST(Process, ChildsGroupEndsWhenTheChildEnds) {
  // The child leaves a grandchild in its group and exits: the grandchild is ended with it.
  auto p = Process::start({.path = "/bin/sh", .args = {"-c", "sleep 100 & exit 0"}});
  ASSERT_TRUE(p);
  pid_t pgid = (*p)->pid();
  EXPECT_EQ((*p)->wait().code, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(-pgid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, LimitsAreSetInTheChild) {
  Lines lines;
  Spec s{.path = "/bin/sh",
         .args = {"-c", "ulimit -v; ulimit -t; echo x > /dev/null && echo wrote-null; echo x > \"$0.out\""}};
  s.args.push_back((std::filesystem::temp_directory_path() / ("kv-process-" + std::to_string(getpid()))).string());
  s.limits.address_space_bytes = 512ull << 20;
  s.limits.cpu_seconds = 7;
  s.limits.file_size_bytes = 0;
  s.output = lines.sink();
  auto p = Process::start(s);
  ASSERT_TRUE(p);
  auto st = (*p)->wait();
  (*p).reset();
  auto l = lines.get();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], std::to_string(512 * 1024));
  EXPECT_EQ(l[1], "7");
  EXPECT_EQ(l[2], "wrote-null");
  // Writing a byte to a regular file past the size limit ends the shell with SIGXFSZ.
  EXPECT_EQ(st.signal, SIGXFSZ);
}

TEST(Process, ProgramThatCannotRun) {
  auto p = Process::start({.path = "/nonexistent/program"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().what(), "fork/exec /nonexistent/program: No such file or directory");
  EXPECT_EQ(live_children(), 0u);
}

TEST(Process, DescriptorsOfTheServiceAreNotInherited) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  Lines lines;
  Spec s{.path = "/bin/sh", .args = {"-c", "ls /proc/self/fd | wc -l"}};
  s.output = lines.sink();
  auto p = Process::start(s);
  ASSERT_TRUE(p);
  (*p)->wait();
  (*p).reset();
  close(fds[0]);
  close(fds[1]);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_EQ(lines.get()[0], "4");
}

}  // namespace
}  // namespace tools::process
