#pragma once
// A service executable run by a test as a child process:
//
//   tools::testing::Child c({tools::testing::built_binary("logkeeper").string(), "run"},
//                           tools::testing::environment_without("KESTROVANE_", {{"KESTROVANE_X", "1"}}), dir);
//   c.signal(SIGTERM);
//   int status = c.wait();            // 128 + signal when signalled; killed (and failed) past the bound
//   c.err_text();
//
// Standard output and error go to files in the given folder, so the test reads them whole afterwards. A
// child still running when its Child is destroyed is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace tools::testing {

// bin/<name> of the build folder this test binary belongs to (the nearest folder upwards holding
// CMakeCache.txt); empty when there is none.
std::filesystem::path built_binary(const std::string& name);

// A file's whole content (empty when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// The files below dir (folders left out) as paths relative to it; empty when dir does not exist.
std::set<std::string> files_under(const std::filesystem::path& dir);

// This process's environment without the variables whose names start with prefix, plus extra.
std::vector<std::string> environment_without(const std::string& prefix,
                                             const std::map<std::string, std::string>& extra = {});

class Child {
 public:
  // args[0] is the executable; env is the child's whole environment; output files go to dir; the child
  // runs in cwd when one is given.
  Child(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& dir,
        const std::filesystem::path& cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool signal(int sig) const;
  // The exit status (128 + signal when signalled), or nullopt when still running after the bound.
  std::optional<int> wait_for(std::chrono::milliseconds bound);
  // Waits up to the bound; a child still running then is killed and the test fails.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(60));

  std::string out_text() const { return slurp(out_); }
  std::string err_text() const { return slurp(err_); }
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Runs a child to its end (bounded as Child::wait).
struct Exit {
  int status = -1;
  std::string out, err;
};
Exit run_to_end(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& dir,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace tools::testing
