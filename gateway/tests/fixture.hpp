#pragma once
// A gateway built by its composition root over a fresh PostgreSQL database and served on a loopback
// port, plus the stand-ins it talks to: plain HTTP back ends, a WebSocket echo back end and the
// manager's module API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace gateway::testing {

using namespace std::chrono_literals;
using tools::http::Context;

// What an HTTP stand-in saw of the last request.
struct Seen {
  std::string method, target, raw_path, raw_query, body;
  tools::http::Headers headers;
};

// An HTTP back end: answers every path with the status the test sets (200 by default) and notes the request.
struct Backend {
  explicit Backend(tools::http::ServerSettings s = {}) {
    e.set_redirect_trailing_slash(false);
    e.no_route({[this](Context& c) { handle(c); }});
    server = std::make_unique<tools::http::testing::TestServer>(e, s);
  }
  // The server goes first: a request still arriving must not find the members below already destroyed.
  ~Backend() { server.reset(); }
  void handle(Context& c) {
    {
      std::lock_guard lk(m);
      seen = Seen{c.method(), c.request().target, c.request().raw_path, c.request().raw_query,
                  c.body(),   c.request().headers};
      ++hits;
    }
    if (c.path() == "/api/health-check") {
      if (health_delay.count() > 0) std::this_thread::sleep_for(health_delay);
      c.status(health_status);
      if (health_status == 301) c.set_header("Location", "/elsewhere");
      c.text(health_status, "fine");
      return;
    }
    if (c.path() == "/api/v1/metrics") {
      if (metrics_status != 200) return c.text(metrics_status, "busy");
      c.json(200, {{"cpu", cpu}, {"memory", memory}});
      return;
    }
    if (handler) return handler(c);
    c.set_header("X-Backend", "yes");
    c.json(200, {{"ok", true}});
  }
  std::string url(std::string_view path = "") const { return server->url(path); }
  Seen last() {
    std::lock_guard lk(m);
    return seen;
  }

  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> server;
  std::mutex m;
  Seen seen;
  int hits = 0;
  std::atomic<int> health_status{200};
  std::chrono::milliseconds health_delay{0};
  double cpu = 1.5, memory = 2.5;
  std::atomic<int> metrics_status{200};
  std::function<void(Context&)> handler;
};

// trusted: the trusted networks; empty: the configuration's default.
struct Gateway {
  explicit Gateway(std::string trusted = "", const std::function<void(config::Config&)>& adjust = {}) {
    cfg.database.dsn = pg.dsn();
    cfg.http.host = "127.0.0.1";
    cfg.http.port = 0;
    if (!trusted.empty()) cfg.http.trusted_networks = std::move(trusted);
    cfg.timeouts.call = "1s";
    cfg.timeouts.connect = "1s";
    cfg.shared_secret_key = "module-secret";
    if (adjust) adjust(cfg);
    log->set_output(out);
    log->set_level(tools::logging::Level::Debug);
    {
      auto conn = pg.connect();
      migrations::Runner r(*conn, *migrations::Version::parse(config::kBuildVersion), [](const std::string&) {});
      for (auto& m : internal::migrations::List()) EXPECT_TRUE(r.register_migration(std::move(m)));
      auto st = r.migrate(::tools::testing::test_ctx());
      EXPECT_TRUE(st) << st.error().what();
    }
    auto built = internal::di::App::Build(cfg, log, timers);
    if (!built) {
      ADD_FAILURE() << built.error().what();
      return;
    }
    app = std::move(*built);
    auto st = app->RegisterSelf();
    EXPECT_TRUE(st) << st.error().what();
    st = app->StartServer(tools::platform::Ctx());
    EXPECT_TRUE(st) << st.error().what();
  }
  ~Gateway() {
    if (app) app->Shutdown(10s);
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(app->server->port()) + std::string(path);
  }
  std::uint16_t port() const { return app->server->port(); }
  // The header registry writes carry.
  tools::http::Headers module_token() const { return {{"Module-Token", cfg.shared_secret_key}}; }
  // Registers a service through the discovery API.
  std::uint64_t add(const std::string& name, const std::string& back_url, const std::string& front_url = "",
                    int type = 1) {
    auto r = http.send_json(tools::platform::Ctx(), "POST", url("/proxy/gateway/api/v1/discovery"),
                            {{"name", name}, {"back_url", back_url}, {"front_url", front_url}, {"service_type", type}},
                            module_token());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
    return r ? nlohmann::json::parse(r->body).value("uuid", std::uint64_t{0}) : 0;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto r = http.get(tools::platform::Ctx(), url("/proxy/gateway/api/v1/discovery?limit=250"));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what()) << logs();
    if (!r || r->status != 200) return out;
    auto page = nlohmann::json::parse(r->body);
    for (const auto& row : page["rows"]) out.push_back(row.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string logs() const { return out->text(); }

  tools::testing::PgDatabase pg;
  config::Config cfg;
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  tools::platform::TimerService timers;
  std::unique_ptr<internal::di::App> app;
  tools::http_client::Client http = tools::http::testing::no_redirect_client();
};

// A listening TCP socket on 127.0.0.1 at a port the kernel picks; port is set to it.
inline int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, 16);
  return fd;
}

// A back end speaking raw bytes: for each connection, reads the request head and runs `serve` with the
// socket (to answer part of a body, then vanish, say).
struct RawServer {
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = listen_on_loopback(port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::jthread thread_;
};

// A CA (ca.pem) and a server certificate it signed for 127.0.0.1 and localhost (server.pem, server.key),
// made in d.
inline void make_certificates(const std::filesystem::path& d) {
  const std::string cmd =
      "cd '" + d.string() +
      "' && ( openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
      " -out server.pem ) >openssl.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << tools::testing::slurp(d / "openssl.log");
}

// A TLS back end speaking raw bytes with the certificates of make_certificates(d): for each connection, after
// the handshake, reads the request head and runs `serve` with the session.
struct TlsServer {
  TlsServer(const std::filesystem::path& d, std::function<void(SSL*)> serve) : serve_(std::move(serve)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, (d / "server.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (d / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = listen_on_loopback(port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &ch, 1) == 1) head += ch;
          serve_(ssl);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  static void send_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port = 0;

 private:
  std::function<void(SSL*)> serve_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::jthread thread_;
};

// One HTTP/1.1 exchange over a socket bound to a chosen local address (to come from outside the
// trusted networks); returns the whole answer text.
inline std::string raw_exchange(const std::string& local_ip, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string req = request;
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // until the peer closes
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace gateway::testing
