/*
 * Reads the text files under a /proc root and turns their fields into processor time, resident
 * bytes and total memory. The Read functions load a whole file, split it and report a malformed
 * field as an error naming the path. Process builds on them: MemoryPercent() divides two fresh
 * readings, while CpuPercent() compares a reading with the sample stored by the previous call,
 * which m_ guards.
 */
#include "common/backend/tools/proc-stats/proc_stats.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace tools::proc_stats {

using tools::platform::fail;

namespace {

// Reads to the end of the stream instead of asking for the size first, since files in /proc report
// a size of 0. An empty file gives an empty text, which the parsers then reject.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PidDir(pid_t pid, const std::string& root) { return root + "/" + std::to_string(pid); }

// The whole text must be digits: "12kB" fails because parsing stops at the k, and an empty text or
// a minus sign fails too.
bool ParseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The pieces are views into s, so the text must outlive them. Runs of blanks give no empty pieces,
// which keeps the field indexes steady in padded lines.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

long ClockTicks() {
  static const long ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    // sysconf answers -1 on failure; the fallback keeps the divisor in ReadCpuTime() positive.
    return t > 0 ? t : 100;
  }();
  return ticks;
}

long PageSize() {
  static const long size = [] {
    long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? s : 4096;
  }();
  return size;
}

}  // namespace

Result<std::chrono::nanoseconds> ReadCpuTime(pid_t pid, const std::string& root) {
  std::string path = PidDir(pid, root) + "/stat";
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so fields start after the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return fail("parse " + path + ": no command name");
  auto fields = SplitSpaces(std::string_view(*text).substr(close + 1));
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  std::uint64_t utime = 0, stime = 0;
  if (fields.size() < 13 || !ParseU64(fields[11], utime) || !ParseU64(fields[12], stime)) {
    return fail("parse " + path + ": bad utime/stime");
  }
  const std::uint64_t ticks = utime + stime;
  const long hz = ClockTicks();
  // Whole seconds and the remainder are converted apart, because all ticks times 1e9 would
  // overflow 64 bits after some 9.2e9 ticks. With 250 ticks at 100 per second: 2 s plus 50 * 1e9 /
  // 100 ns gives 2.5 s.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks / hz) * 1'000'000'000LL +
                                  static_cast<std::int64_t>(ticks % hz) * 1'000'000'000LL / hz);
}

Result<std::uint64_t> ReadResidentBytes(pid_t pid, const std::string& root) {
  std::string path = PidDir(pid, root) + "/statm";
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  auto fields = SplitSpaces(*text);
  std::uint64_t pages = 0;
  // The second field counts resident pages, not bytes: 25000 pages of 4096 bytes are 102,400,000
  // bytes.
  if (fields.size() < 2 || !ParseU64(fields[1], pages)) return fail("parse " + path + ": bad resident size");
  return pages * static_cast<std::uint64_t>(PageSize());
}

Result<std::uint64_t> ReadTotalMemoryBytes(const std::string& root) {
  std::string path = root + "/meminfo";
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  std::string_view s(*text);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eol = s.find('\n', pos);
    if (eol == std::string_view::npos) eol = s.size();
    std::string_view line = s.substr(pos, eol - pos);
    if (line.starts_with("MemTotal:")) {
      auto fields = SplitSpaces(line.substr(9));
      std::uint64_t kb = 0;
      // A total of 0 is refused here, so MemoryPercent() never divides by zero.
      if (fields.empty() || !ParseU64(fields[0], kb) || kb == 0) return fail("parse " + path + ": bad MemTotal");
      return kb * 1024;
    }
    pos = eol + 1;
  }
  return fail("parse " + path + ": no MemTotal");
}

Result<Process> Process::Open(pid_t pid, std::string root) {
  struct stat st {};
  std::string dir = PidDir(pid, root);
  if (pid <= 0 || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("process " + std::to_string(pid) + " not found");
  }
  return Process(pid, std::move(root));
}

Result<Process> Process::Self() { return Open(::getpid()); }

Process::Process(Process&& o) noexcept : pid_(o.pid_), root_(std::move(o.root_)) {
  // The mutex cannot be moved, so the new object has its own and takes the sample under the
  // source's lock.
  std::lock_guard l(o.m_);
  last_ = o.last_;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Locks both without deadlock when two threads assign in opposite directions; the check above
    // keeps one mutex from being locked twice.
    std::scoped_lock l(m_, o.m_);
    pid_ = o.pid_;
    root_ = std::move(o.root_);
    last_ = o.last_;
  }
  return *this;
}

Result<double> Process::CpuPercent() { return CpuPercent(std::chrono::steady_clock::now()); }

Result<double> Process::CpuPercent(SteadyTime now) {
  auto cpu = ReadCpuTime(pid_, root_);
  if (!cpu) return std::unexpected(cpu.error());
  std::lock_guard l(m_);
  std::optional<Sample> prev = last_;
  // The sample is replaced even when 0 is returned below, so the next call measures from here. A
  // failed read returns earlier and leaves the old sample in place.
  last_ = Sample{*cpu, now};
  if (!prev) return 0.0;
  const auto wall = std::chrono::duration<double>(now - prev->at).count();
  if (wall <= 0) return 0.0;
  const auto used = std::chrono::duration<double>(*cpu - prev->cpu).count();
  // 0.5 s of processor time over 2 s of wall time gives 25. The reading is taken before the lock,
  // so with concurrent callers an older one can follow a newer one; the negative difference then
  // counts as 0.
  return used < 0 ? 0.0 : used / wall * 100.0;
}

Result<float> Process::MemoryPercent() const {
  auto rss = ReadResidentBytes(pid_, root_);
  if (!rss) return std::unexpected(rss.error());
  auto total = ReadTotalMemoryBytes(root_);
  if (!total) return std::unexpected(total.error());
  return static_cast<float>(*rss) * 100.0f / static_cast<float>(*total);
}

}  // namespace tools::proc_stats
