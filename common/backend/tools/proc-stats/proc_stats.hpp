#pragma once
// CPU and memory readings of a process from /proc, for the services' metrics answers.
//
//   auto p = tools::proc_stats::Process::Self();       // or Process::Open(pid)
//   double cpu = p->CpuPercent().value_or(0);          // 0 on the first call: it records the start
//   float mem = p->MemoryPercent().value_or(0);        // resident memory in percent of MemTotal
//
// CpuPercent is the processor time the process used since the previous call divided by the wall time
// elapsed, in percent of one processor (it can exceed 100 on several processors). A Process is safe to
// share between threads: its previous sample is kept under a lock.
// The /proc root is a parameter so tests can point it at a folder of fixture files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace tools::proc_stats {

using tools::platform::Result;

inline constexpr const char* kProcRoot = "/proc";

// Processor time a process has used (user + system), read from <root>/<pid>/stat.
Result<std::chrono::nanoseconds> ReadCpuTime(pid_t pid, const std::string& root = kProcRoot);
// Resident memory of a process in bytes, read from <root>/<pid>/statm.
Result<std::uint64_t> ReadResidentBytes(pid_t pid, const std::string& root = kProcRoot);
// The machine's total physical memory in bytes, read from <root>/meminfo (MemTotal).
Result<std::uint64_t> ReadTotalMemoryBytes(const std::string& root = kProcRoot);

class Process {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Fails when <root>/<pid> does not exist.
  static Result<Process> Open(pid_t pid, std::string root = kProcRoot);
  static Result<Process> Self();

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;

  pid_t pid() const { return pid_; }

  // Percent of one processor used since the previous call; the first call answers 0.
  Result<double> CpuPercent();
  Result<double> CpuPercent(SteadyTime now);  // with the wall time given (tests)
  // Resident memory times 100 divided by the total physical memory, in single precision.
  Result<float> MemoryPercent() const;

 private:
  Process(pid_t pid, std::string root) : pid_(pid), root_(std::move(root)) {}

  struct Sample {
    std::chrono::nanoseconds cpu;
    SteadyTime at;
  };

  pid_t pid_;
  std::string root_;
  mutable std::mutex m_;
  std::optional<Sample> last_;
};

}  // namespace tools::proc_stats
