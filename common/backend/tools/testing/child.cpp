/*
 * Lets tests run built programs as child processes and look at the output and files they leave. A
 * Child starts its program on construction, with standard output and error sent to two files of
 * its own. The first wait that sees the end stores it in status_, and from then on the pid is
 * neither signalled nor waited for. run_to_end joins start, bounded wait and reading the output.
 */
#include "common/backend/tools/testing/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tools::testing {

namespace fs = std::filesystem;

fs::path built_binary(const std::string& name) {
  // Climbs from the running executable to the nearest directory holding CMakeCache.txt: from
  // /w/build/tests/t, with the cache in /w/build, the result is /w/build/bin/name. An empty path
  // means none was found.
  for (fs::path p = fs::read_symlink("/proc/self/exe").parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / name;
  }
  return {};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // Files may go while the walk runs (a service deletes in the background): those are left out.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Paths are kept relative to dir; an entry whose type cannot be read is skipped.
    if (!it->is_directory(kind) && !kind) out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

std::vector<std::string> environment_without(const std::string& prefix,
                                             const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Names in extra are dropped here and appended below, so each appears once with the new value,
    // even if it starts with prefix.
    if (key.rfind(prefix, 0) == 0 || extra.count(key)) continue;
    env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

Child::Child(std::vector<std::string> args, std::vector<std::string> env, const fs::path& dir, const fs::path& cwd) {
  // Counted across the whole process, so children sharing a dir never overwrite each other's
  // files.
  static std::atomic<int> n{0};
  int k = n++;
  out_ = dir / ("child" + std::to_string(k) + ".out");
  err_ = dir / ("child" + std::to_string(k) + ".err");
  // These pointers borrow from args and env, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: the output files are opened before the directory changes, so a
  // relative dir still refers to the parent's directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // Marks a child that never started; signal, the waits and the destructor all test for it.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
  }
}

Child::~Child() {
  // A child not yet reaped is killed and collected, leaving neither a running process nor a
  // zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
}

// Once reaped, the pid may belong to another process, hence the status_ test.
bool Child::signal(int sig) const { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

std::optional<int> Child::wait_for(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return status_;
    }
    // Tested after the poll, so a zero bound still checks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Child::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  if (auto st = wait_for(bound)) return *st;
  ADD_FAILURE() << "child " << pid_ << " still running after " << bound.count() << " ms; killed";
  ::kill(pid_, SIGKILL);
  int ws = 0;
  ::waitpid(pid_, &ws, 0);
  status_ = 128 + SIGKILL;
  return *status_;
}

Exit run_to_end(std::vector<std::string> args, std::vector<std::string> env, const fs::path& dir,
                std::chrono::milliseconds bound) {
  Child c(std::move(args), std::move(env), dir);
  Exit e;
  e.status = c.wait(bound);
  e.out = c.out_text();
  e.err = c.err_text();
  return e;
}

}  // namespace tools::testing
