/*
 * Opens Unix-domain and loopback TCP stream sockets and carries length-prefixed frames over them.
 * listen, dial and accept choose by address family and hand out a Socket only when its peer, if it
 * has one, runs under the same effective user; Unix peers are asked of the kernel, TCP peers are
 * looked up in the Linux socket table. A sender starts with new_frame_buffer, appends the payload,
 * calls finish_frame and then write_all; the receiver calls read_frame. Failures come back as
 * error values with readable text.
 */
#include "common/backend/service/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace service::net {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// strerror in the lower-case form the rest of the messages use.
std::string errtext(int e) {
  std::string s = std::strerror(e);
  // A second capital marks an acronym, which stays: "Address already in use" becomes "address
  // already in use", but a text starting with "RPC" is kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Room for either address family; len is the size of the one actually filled in, as bind and
// connect expect it.
struct TcpAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Result<TcpAddr> parse_tcp(std::string_view address) {
  // The last colon separates the port, so "[::1]:2001" splits into "[::1]" and "2001"; the
  // brackets are dropped further down.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing must consume the whole text, so "80x" fails as well as an empty port. Port 0 is
  // accepted.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return fail("invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  TcpAddr a;
  // No name is ever resolved: "localhost" is replaced here, and other names fail below as not
  // loopback. An empty host, as in ":2001", means loopback too, not every interface.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return fail("not a loopback address");
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr = v4;
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return fail("not a loopback address");
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = v6;
    a.len = sizeof(sockaddr_in6);
  } else {
    return fail("not a loopback address");
  }
  return a;
}

Result<sockaddr_un> parse_unix(std::string_view op, std::string_view address) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The length must stay below the array size so that a terminating zero remains, because lstat
  // and unlink later read sun_path as a C string.
  if (address.empty() || address.size() >= sizeof(sun.sun_path)) {
    return fail(fmt::format("{} unix {}: invalid socket path (empty or longer than {} bytes)", op, address,
                            sizeof(sun.sun_path) - 1));
  }
  std::memcpy(sun.sun_path, address.data(), address.size());
  return sun;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A failed query counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// The kernel's text form of an address in /proc/net/tcp{,6}: the address words in host order, in hex,
// a colon and the port in hex.
std::string proc_addr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return fmt::format("{:08X}:{:04X}", a->sin_addr.s_addr, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  uint32_t w[4];
  std::memcpy(w, &a->sin6_addr, 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
}

// A loopback TCP peer is identified by the socket table: its end of the connection (local address = the
// peer's, remote address = ours) names the user owning it.
bool tcp_same_user(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t ls = sizeof(self), lp = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0) return false;
  // Both ends of the connection stand in the same table with their columns exchanged. Looking for
  // ours instead of the peer's would compare our own user id with itself and accept everyone.
  std::string want_local = proc_addr(peer), want_remote = proc_addr(self);
  const char* table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  FILE* f = std::fopen(table, "re");
  // If the table cannot be read, or no row matches, the peer counts as unidentified and is
  // refused.
  if (!f) return false;
  char line[512];
  bool same = false;
  // The heading line does not yield four fields and is skipped. The longest address, 32 hex
  // digits, a colon and 4 more, fits the 64-byte buffers.
  while (std::fgets(line, sizeof(line), f)) {
    char local[64], remote[64];
    unsigned st = 0, uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u", local, remote, &st, &uid) != 4) continue;
    if (want_local == local && want_remote == remote) {
      same = uid == geteuid();
      break;
    }
  }
  std::fclose(f);
  return same;
}

}  // namespace

// Releases what this socket held before taking over the other's descriptor and file. The source's
// path is cleared explicitly, as a moved-from string need not be empty and its close() would then
// remove a file it no longer owns.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    unlink_path_ = std::move(o.unlink_path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
    o.unlink_path_.clear();
  }
  return *this;
}

// Call it after bind, which creates the file. Device and inode are remembered so that close() can
// recognise this very file; if stat fails, nothing is recorded and the file is left in place.
void Socket::own_path(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  unlink_path_ = std::move(path);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

// Ends the traffic but keeps the descriptor, so a thread blocked in recv on it wakes up while the
// number cannot yet be reused for something else.
void Socket::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Can be called repeatedly: the descriptor and the path are reset once they are dealt with.
void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!unlink_path_.empty()) {
    struct stat st {};
    // Only our own file: a later listener may have replaced it.
    if (::stat(unlink_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(unlink_path_.c_str());
    }
    unlink_path_.clear();
  }
}

namespace {
// A socket file nobody listens on any more (its process ended without removing it).
bool stale_socket_file(const sockaddr_un& sun) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path is never taken for a stale
  // socket.
  if (::lstat(sun.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // Only a refused connection proves that nobody listens. A successful connect means a live
  // server, and any other error leaves the question open, so the file stays.
  return rc != 0 && err == ECONNREFUSED;
}
}  // namespace

Result<Socket> listen(std::string_view network, std::string_view address) {
  if (network == "unix") {
    auto sun = parse_unix("listen", address);
    if (!sun) return fail(sun.error());
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(fmt::format("listen unix {}: socket: {}", address, errtext(errno)));
    int rc = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&*sun), sizeof(sockaddr_un));
    // One retry after removing a leftover file; a live listener or an ordinary file at the path
    // keeps the first failure.
    if (rc != 0 && errno == EADDRINUSE && stale_socket_file(*sun)) {
      ::unlink(sun->sun_path);
      rc = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&*sun), sizeof(sockaddr_un));
    }
    if (rc != 0) return fail(fmt::format("listen unix {}: bind: {}", address, errtext(errno)));
    // Recorded as soon as bind has created the file, so closing the socket removes it even if a
    // later step fails.
    s.own_path(std::string(address));
    // Owner only; the peer check on accept stands behind this.
    ::chmod(std::string(address).c_str(), 0600);
    // Clients are refused until this call, so the file mode is already narrowed when the first one
    // can connect.
    if (::listen(s.fd(), 128) != 0) return fail(fmt::format("listen unix {}: listen: {}", address, errtext(errno)));
    return s;
  }
  if (network == "tcp") {
    auto a = parse_tcp(address);
    if (!a) return fail(a.error().wrap(fmt::format("listen tcp {}", address)).what());
    Socket s(::socket(a->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(fmt::format("listen tcp {}: socket: {}", address, errtext(errno)));
    // Lets a restarted server bind its port while old connections on it linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a->ss), a->len) != 0) {
      return fail(fmt::format("listen tcp {}: bind: {}", address, errtext(errno)));
    }
    if (::listen(s.fd(), 128) != 0) return fail(fmt::format("listen tcp {}: listen: {}", address, errtext(errno)));
    return s;
  }
  return fail(fmt::format("listen {}: unknown network {}", network, network));
}

Result<Socket> dial(std::string_view network, std::string_view address) {
  if (network == "unix") {
    auto sun = parse_unix("dial", address);
    if (!sun) return fail(sun.error());
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(fmt::format("dial unix {}: socket: {}", address, errtext(errno)));
    int rc;
    do {
      rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&*sun), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(fmt::format("dial unix {}: connect: {}", address, errtext(errno)));
    // Checked before the socket is handed out, so the caller cannot send a byte to another user's
    // server.
    if (!same_user(s.fd())) return fail(fmt::format("dial unix {}: peer runs under another user", address));
    return s;
  }
  if (network == "tcp") {
    auto a = parse_tcp(address);
    if (!a) return fail(a.error().wrap(fmt::format("dial tcp {}", address)).what());
    Socket s(::socket(a->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(fmt::format("dial tcp {}: socket: {}", address, errtext(errno)));
    int rc;
    do {
      rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a->ss), a->len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(fmt::format("dial tcp {}: connect: {}", address, errtext(errno)));
    if (!tcp_same_user(s.fd())) {
      return fail(fmt::format("dial tcp {}: peer runs under another user (or cannot be identified)", address));
    }
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
  }
  return fail(fmt::format("dial {}: unknown network {}", network, network));
}

Result<Socket> accept(const Socket& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int fd;
  do {
    fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Copied first, because the allocation that follows may change errno.
    int e = errno;
    auto why = std::make_shared<AcceptFailed>();
    why->err = e;
    // Shortages of descriptors or memory and errors belonging to the one pending connection pass,
    // so the accept loop may go on. Others, such as EBADF or EINVAL, concern the listener itself.
    why->transient = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
                     e == EPERM || e == EAGAIN || e == ENETDOWN || e == ENONET || e == EHOSTDOWN || e == EHOSTUNREACH ||
                     e == ENETUNREACH || e == ETIMEDOUT;
    return fail(Error(fmt::format("accept4: {}", errtext(e)), why));
  }
  Socket s(fd);
  if (ss.ss_family == AF_UNIX) {
    if (!same_user(fd)) {
      // The PeerRefused cause lets a caller tell a rejected client from a failed accept, which
      // carries AcceptFailed.
      return fail(Error("peer runs under another user", std::make_shared<PeerRefused>()));
    }
  } else {
    if (!tcp_same_user(fd)) {
      return fail(Error("peer runs under another user (or cannot be identified)", std::make_shared<PeerRefused>()));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return s;
}

// Waits for a slow reader no longer than the deadline, which is looked at only when the send
// buffer is full. After a failure part of the data may already be sent, so the stream cannot carry
// another frame. Sends can be partial, so two writers on one descriptor must take turns.
Status write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // MSG_DONTWAIT makes just this call non-blocking, and MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(fmt::format("write: {}", errtext(errno)));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return fail("write: deadline exceeded");
      // Rounded up, since 0.4 ms rounded down would make poll return at once and the loop spin.
      // With 2500 ms left, the waits are at most 1000, 1000 and 500 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd pfd{fd, POLLOUT, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, 1000)));
      if (rc < 0 && errno != EINTR) return fail(fmt::format("write: poll: {}", errtext(errno)));
      // If the socket is also writable, the next send reports the precise error instead.
      if (rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) {
        return fail("write: connection closed");
      }
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Without a deadline this blocks for as long as the peer does not read.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", errtext(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
// 1: all read; 0: end of stream before the first byte; -1: error (errno) or end inside.
int read_full(int fd, char* buf, std::size_t n, int* err) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -1;
    }
    // An err of 0 together with -1 marks a stream that ended in the middle, which has no errno to
    // report.
    if (r == 0) {
      *err = 0;
      return got == 0 ? 0 : -1;
    }
    got += static_cast<std::size_t>(r);
  }
  return 1;
}
}  // namespace

std::string new_frame_buffer(std::size_t reserve) {
  std::string b;
  b.reserve(reserve + 4);
  // Holds the place of the length header, so that header and payload leave in one write without
  // copying.
  b.assign(4, '\0');
  return b;
}

// Call it after the last byte is appended; the length excludes the header and is stored high byte
// first, so a 300-byte payload gets 00 00 01 2C.
Status finish_frame(std::string& buffer) {
  if (buffer.size() < 4) return fail("frame: missing header");
  std::size_t n = buffer.size() - 4;
  if (n > kMaxFrame) return fail(fmt::format("frame: {} bytes exceed the limit of {}", n, kMaxFrame));
  for (int i = 0; i < 4; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  return {};
}

Result<std::optional<std::string>> read_frame(int fd) {
  unsigned char hdr[4];
  int err = 0;
  int rc = read_full(fd, reinterpret_cast<char*>(hdr), 4, &err);
  // An end between frames is a normal close and gives an empty optional, unlike a frame of length
  // 0, which gives an empty string.
  if (rc == 0) return std::optional<std::string>{};
  if (rc < 0) return fail(err ? fmt::format("read: {}", errtext(err)) : std::string("unexpected EOF"));
  uint32_t n = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | uint32_t{hdr[3]};
  if (n > kMaxFrame) return fail(fmt::format("frame: {} bytes exceed the limit of {}", n, kMaxFrame));
  // The buffer grows with the bytes that arrive (at most one chunk, or as much again as arrived, ahead).
  std::string payload;
  std::size_t got = 0;
  while (got < n) {
    // With a chunk of C bytes the steps are C, C, 2C, 4C and so on, cut to what is left. A header
    // that promises much therefore costs little memory until the data really comes.
    std::size_t step = std::min<std::size_t>(n - got, std::max(kFrameChunk, got));
    payload.resize(got + step);
    rc = read_full(fd, payload.data() + got, step, &err);
    // A result of 0 is a failure here too: the stream ended on a step boundary, but the frame is
    // incomplete.
    if (rc != 1) return fail(err ? fmt::format("read: {}", errtext(err)) : std::string("unexpected EOF"));
    got += step;
  }
  return std::optional<std::string>(std::move(payload));
}

}  // namespace service::net
