#pragma once
// Stream sockets of the plug-in RPC: Unix-domain sockets and loopback TCP, with length-prefixed frames.
//
// Listening and dialing are limited to this machine: a TCP address must name a loopback host ("localhost",
// 127.x.y.z, [::1]; an empty host means 127.0.0.1). A Unix socket file is made readable and writable by
// its owner only. Both ends of every connection check that the peer runs under the same user: SO_PEERCRED
// for Unix sockets, the kernel's socket table (/proc/net/tcp, tcp6) for loopback TCP.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace service::net {

// Frames larger than this close the connection.
inline constexpr uint32_t kMaxFrame = 256u << 20;
// A frame's buffer grows by at most this much ahead of the bytes that arrived, so a header declaring a
// large frame costs nothing until its bytes come.
inline constexpr std::size_t kFrameChunk = 64u << 10;

// A listening Unix socket removes its socket file when it is closed or destroyed (if the path still names
// that socket), so the file is gone on every way out that runs destructors.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), unlink_path_(std::move(o.unlink_path_)), dev_(o.dev_), ino_(o.ino_) {
    o.fd_ = -1;
    o.unlink_path_.clear();
  }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Wakes every thread blocked on the socket (read, accept); the descriptor stays open.
  void shutdown() const;
  void close();
  // Set by listen(): the socket file this listener owns.
  void own_path(std::string path);

 private:
  int fd_ = -1;
  std::string unlink_path_;
  uint64_t dev_ = 0, ino_ = 0;
};

// "listen unix p.sock: bind: address already in use" style errors. A Unix socket file left by a process
// that is gone (nothing answers on it) is replaced; one that answers stays and listening fails.
tools::platform::Result<Socket> listen(std::string_view network, std::string_view address);
tools::platform::Result<Socket> dial(std::string_view network, std::string_view address);
// Accepts one connection. A Unix peer of another user is refused (closed) and reported as an error
// carrying PeerRefused, so the accept loop can go on.
tools::platform::Result<Socket> accept(const Socket& listener);

struct PeerRefused : tools::platform::ErrorPayload {
  std::string text() const override { return "peer refused"; }
};
// accept() failed with this errno; transient ones (no descriptors or memory left, an aborted connection)
// pass, the others mean the listener is unusable.
struct AcceptFailed : tools::platform::ErrorPayload {
  int err = 0;
  bool transient = false;
  std::string text() const override { return "accept failed"; }
};

// Writes all bytes (no SIGPIPE). With a deadline, gives up when it passes ("write: deadline exceeded").
tools::platform::Status write_all(int fd, std::string_view data);
tools::platform::Status write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// A frame under construction: 4 header bytes are reserved at the start of the buffer; finish_frame()
// writes the big-endian payload length into them.
std::string new_frame_buffer(std::size_t reserve = 256);
tools::platform::Status finish_frame(std::string& buffer);
// Reads one frame's payload; nullopt at a clean end of stream before a frame starts.
tools::platform::Result<std::optional<std::string>> read_frame(int fd);

}  // namespace service::net
