#pragma once
// Counts of this process read from /proc: threads, open descriptors and resident memory. Used by leak and
// memory-bound checks. A thread that was just joined can stay listed for a moment after join() returns
// (the kernel removes it a little later), so settle_threads() waits, bounded, for the count to come down.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tools::platform {

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
// Includes the descriptor the directory listing itself holds, the same on every call.
inline std::size_t fd_count() { return count_entries("/proc/self/fd"); }

inline std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      std::size_t kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return 0;
}

// Resident set size in bytes (VmRSS of /proc/self/status); 0 when it cannot be read.
inline std::size_t rss_bytes() { return status_kib("VmRSS:") * 1024; }
// The highest resident size since the process started or since reset_peak_rss() (VmHWM).
inline std::size_t peak_rss_bytes() { return status_kib("VmHWM:") * 1024; }
// Starts a new peak from the present resident size (writes "5" to /proc/self/clear_refs).
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The thread count once it is at most `at_most`, or the last count seen after `limit`.
inline std::size_t settle_threads(std::size_t at_most,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t n = thread_count();
  while (n > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

// The thread count once it has held still for `quiet` (a thread joined just before may still be listed),
// or the last count seen after `limit`. For a baseline taken while no thread is being started.
inline std::size_t steady_thread_count(std::chrono::milliseconds quiet = std::chrono::milliseconds(20),
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  auto now = std::chrono::steady_clock::now();
  const auto until = now + limit;
  std::size_t n = thread_count();
  auto since = now;
  while (now - since < quiet && now < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = std::chrono::steady_clock::now();
    if (auto m = thread_count(); m != n) {
      n = m;
      since = now;
    }
  }
  return n;
}

}  // namespace tools::platform
