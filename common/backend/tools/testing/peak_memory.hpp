#pragma once
// What the memory benchmarks share: a process's resident memory and its high-water mark from /proc, the
// mark started again at the present resident set, and one large request written to a loopback port from a
// block of memory, so that the client itself holds no more than that block.
//
//   tools::testing::reset_peak(pid);
//   const double before = tools::testing::status_bytes(pid, "VmRSS");
//   auto answer = tools::testing::send_streamed(port, head, body_bytes, block);
//   const double growth = tools::testing::status_bytes(pid, "VmHWM") - before;
//
// Header only, on the C library: the benchmarks include it without linking anything more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace tools::testing {

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when the process or the line is missing.
inline double status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  return 0;
}

// Starts the process's high-water mark (VmHWM) again at its present resident set (/proc/<pid>/clear_refs);
// false when that cannot be written.
inline bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// One request to 127.0.0.1:port on a connection of its own: `head`, then `body_bytes` bytes written from
// `block` over and over (the last piece cut to what is left), then `tail`; the answer as read until the
// server closes the connection ("connect failed" when nothing listens). Writing stops at the first failed
// send, and what the server answered is still read.
inline std::string send_streamed(int port, std::string_view head, std::uint64_t body_bytes, std::string_view block,
                                 std::string_view tail = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  auto send_all = [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  bool sent = send_all(head);
  for (std::uint64_t left = body_bytes; sent && left > 0 && !block.empty();) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    sent = send_all(block.substr(0, n));
    left -= n;
  }
  if (sent) send_all(tail);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace tools::testing
