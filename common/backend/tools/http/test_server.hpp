#pragma once
// Test helper: an Engine served on an ephemeral loopback port, and a client pointed at it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace tools::http::testing
