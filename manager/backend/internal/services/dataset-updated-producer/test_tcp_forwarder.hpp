#pragma once
// Test support: a loopback TCP forwarder in front of a server. close() drops every forwarded connection and
// stops listening (the server seems gone to its clients); open() listens again on the same port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/backend/tools/testing/servers.hpp"

namespace manager::internal::services::dataset_updated_producer::testing {

class TcpForwarder {
 public:
  explicit TcpForwarder(int target_port) : target_(target_port), port_(::tools::testing::free_port()) { open(); }
  ~TcpForwarder() { close(); }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int port() const { return port_; }

  void open() {
    std::lock_guard l(m_);
    if (listener_ >= 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("forwarder listen failed: ") + std::strerror(errno));
    }
    listener_ = fd;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([this, fd, stop = stop_] { accept_loop(fd, stop); });
  }

  void close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(m_);
      if (listener_ < 0) return;
      stop_->store(true);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard l(m_);
    for (auto& t : threads_) t.join();  // pumps started before the accept loop saw the stop
    threads_.clear();
    ::close(listener_);
    listener_ = -1;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard l(m_);
      threads_.emplace_back([client, server, stop] { pump(client, server, *stop); });
    }
  }

  // Copies both ways until either side closes or the forwarder is closed; then closes both.
  static void pump(int a, int b, const std::atomic<bool>& stop) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop.load()) {
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    ::close(a);
    ::close(b);
  }

  const int target_;
  const int port_;
  std::mutex m_;
  int listener_ = -1;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<std::thread> threads_;
};

}  // namespace manager::internal::services::dataset_updated_producer::testing
