#pragma once
// Child processes of a service: each started in a process group of its own, with resource limits set in
// the child before the program runs, killed as a group, and always reaped.
//
//   Spec s{.path = "/usr/bin/python3", .args = {"-c", code, "5001"}};
//   s.limits.address_space_bytes = 1 << 30;
//   s.stdin_data = secret + "\n";                 // read by the child, then end of input
//   s.output = [log](std::string_view line) { log->info(std::string(line)); };
//   auto p = Process::start(s);                   // Result<std::shared_ptr<Process>>
//   (*p)->kill();                                 // SIGKILL to the whole group
//   auto status = (*p)->wait();                   // reaped; exit code or signal
//
// Every child is forked by one long-lived thread (so the kernel's parent-death signal, which follows the
// forking thread, only fires when the service itself ends) and reaped by that thread as soon as it ends:
// no ended child lingers, and no child outlives the service.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace tools::process {

using tools::platform::Result;
using tools::platform::Status;

// Limits applied with setrlimit in the child (unset: inherited).
struct Limits {
  std::optional<uint64_t> address_space_bytes;  // RLIMIT_AS
  std::optional<uint64_t> cpu_seconds;          // RLIMIT_CPU
  std::optional<uint64_t> file_size_bytes;      // RLIMIT_FSIZE (0: no file can be written)
  std::optional<uint64_t> processes;            // RLIMIT_NPROC (0: no new processes, for users but root)
};

struct Spec {
  std::string path{};               // the program; looked up on PATH when it holds no slash
  std::vector<std::string> args{};  // arguments after the program's name
  // Written to the child's standard input, which then ends; none: the null device.
  std::optional<std::string> stdin_data{};
  // Receives the child's standard output and error, one line at a time (without the line feed), on a
  // reader thread of its own; none: both go to the null device.
  std::function<void(std::string_view line)> output{};
  Limits limits{};
  // Extra environment entries ("NAME=value") added to the service's own.
  std::vector<std::string> env{};
  // False: the child's environment is env alone, nothing of the service's own.
  bool inherit_env = true;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, or 0
  bool exited() const { return signal == 0; }
  // "exit status 1" / "signal: killed"
  std::string text() const;
};

class Process {
 public:
  // Starts the child. A program that cannot be run is the error "fork/exec <path>: <reason>".
  static Result<std::shared_ptr<Process>> start(const Spec& spec);

  ~Process();  // kills the group when the child still runs, waits for the output reader
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal to the child's process group (the child and everything it started that stayed in
  // the group). An ended, reaped child is the error "os: process already finished".
  Status kill(int signal = 9);
  // Blocks until the child has ended and was reaped.
  ExitStatus wait();
  // The same with a bound; none when the child still runs at the bound.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound);
  // Waits until the child has ended and its output has been handed on to the last line.
  ExitStatus wait_output();
  // The end status once reaped.
  std::optional<ExitStatus> status() const;
  bool running() const { return !status().has_value(); }

  struct State;  // shared with the reaper

 private:
  Process(pid_t pid, std::shared_ptr<State> state, int output_fd, std::function<void(std::string_view)> output);
  void read_output(int fd, std::function<void(std::string_view)> output);

  pid_t pid_;
  std::shared_ptr<State> state_;
  std::mutex reader_m_;
  std::jthread reader_;
};

// Child processes of this process that have not been reaped yet (for tests and shut-down checks).
std::size_t live_children();

}  // namespace tools::process
