#pragma once
// Stream sockets of the plug-in RPC: Unix-domain sockets and loopback TCP, with length-prefixed frames.
//
// Listening and dialing are limited to this machine: a TCP address must name a loopback host ("localhost",
// 127.x.y.z, [::1]; an empty host means 127.0.0.1). A Unix socket file is made readable and writable by
// its owner only. Both ends of every connection check that the peer runs under the same user: SO_PEERCRED
// for Unix sockets, the kernel's socket table (/proc/net/tcp, tcp6) for loopback TCP.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace service::net {

// Frames larger than this close the connection.
inline constexpr uint32_t kMaxFrame = 256u << 20;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Wakes every thread blocked on the socket (read, accept); the descriptor stays open.
  void shutdown() const;
  void close();

 private:
  int fd_ = -1;
};

// "listen unix p.sock: bind: address already in use" style errors.
tools::platform::Result<Socket> listen(std::string_view network, std::string_view address);
tools::platform::Result<Socket> dial(std::string_view network, std::string_view address);
// Accepts one connection. A Unix peer of another user is refused (closed) and reported as an error
// carrying PeerRefused, so the accept loop can go on.
tools::platform::Result<Socket> accept(const Socket& listener);

struct PeerRefused : tools::platform::ErrorPayload {
  std::string text() const override { return "peer refused"; }
};

// Writes all bytes (no SIGPIPE).
tools::platform::Status write_all(int fd, std::string_view data);

// A frame under construction: 4 header bytes are reserved at the start of the buffer; finish_frame()
// writes the big-endian payload length into them.
std::string new_frame_buffer(std::size_t reserve = 256);
tools::platform::Status finish_frame(std::string& buffer);
// Reads one frame's payload; nullopt at a clean end of stream before a frame starts.
tools::platform::Result<std::optional<std::string>> read_frame(int fd);

}  // namespace service::net
