#pragma once
// Test helper: an Engine served on an ephemeral loopback port, and a client pointed at it.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"

namespace tools::http::testing {

struct TestServer {
  explicit TestServer(Engine& e, ServerSettings s = {}) : server(e, adjust(std::move(s))) {
    auto st = server.start();
    if (!st) ADD_FAILURE() << st.error().what();
  }
  ~TestServer() { (void)server.shutdown(std::chrono::seconds(5)); }
  static ServerSettings adjust(ServerSettings s) {
    s.host = "127.0.0.1";
    s.port = 0;
    if (s.io_threads == 0) s.io_threads = 2;
    if (s.handler_threads == 64) s.handler_threads = 4;
    return s;
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server.port(), path); }
  Server server;
};

inline http_client::Client no_redirect_client() {
  http_client::ClientSettings s;
  s.redirects = http_client::RedirectPolicy::none;
  s.timeout = std::chrono::seconds(10);
  return http_client::Client(s);
}

// A plain loopback connection to the port with a receive time-out of `wait` (-1 when it cannot connect),
// for requests no well-behaved client sends.
inline int dial(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The answer to raw request bytes over a plain socket (a head whose body never follows, a broken request
// line), read until the server closes or `wait` passes.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const int fd = dial(port, wait);
  if (fd < 0) return "connect failed";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace tools::http::testing
