// wss:// dials against a TLS WebSocket echo server of the test's own, with a CA and a server certificate
// made at test time: the server's certificate must chain to the trusted CAs and name the dialed host.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/websocket/client/client.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"

namespace tools::websocket::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A CA, and a server certificate it signed for the name "localhost" only (no address).
void make_certificates(const std::filesystem::path& d) {
  const std::string q = "'" + d.string() + "'";
  const std::string cmd =
      "cd " + q +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
      " -out server.pem";
  ASSERT_EQ(std::system((cmd + " >openssl.log 2>&1").c_str()), 0) << testing::slurp(d / "openssl.log");
}

// Accepts TLS WebSocket connections on loopback and echoes every message.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const std::filesystem::path& d) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file((d / "server.pem").string());
    tls_.use_private_key_file((d / "server.key").string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~TlsEchoServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> echo(tcp::socket sock) {
    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), tls_);
    auto [hec] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;  // the client refused the certificate
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      ws.text(ws.got_text());
      auto [wec, m] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::jthread thread_;
};

// GCC 12 reports the shared pointer inside the dial's std::expected result as maybe uninitialised once the
// callback is inlined (a false positive of its std::expected support).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(TlsDial, VerifiesTheServerCertificateAndHostName) {
  testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_certificates(dir.path()));
  TlsEchoServer server(dir.path());
  const std::string port = std::to_string(server.port());
  const std::string ca = (dir.path() / "ca.pem").string();

  // Trusted CA and the certificate's own name: messages go both ways, blocking and asynchronous.
  auto c = Dial("wss://localhost:" + port + "/echo?x=1", {}, {.handshake_timeout = 10s, .ca_file = ca});
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->write(http::WsMessageType::text, "over tls"));
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->data, "over tls");
  EXPECT_EQ(m->type, http::WsMessageType::text);
  (*c)->end();

  std::promise<std::string> echoed;
  DialAsync("WSS://localhost:" + port + "/", {}, {.handshake_timeout = 10s, .ca_file = ca},
            [&echoed](platform::Result<http::WebSocketConnectionPtr> r) {
              if (!r) return echoed.set_value(r.error().what());
              auto ws = *r;
              ws->write_async(http::WsMessageType::binary, std::string("\0\1", 2), [ws, &echoed](platform::Status w) {
                if (!w) return echoed.set_value(w.error().what());
                ws->read_async([ws, &echoed](platform::Result<http::WsMessage> back) {
                  echoed.set_value(back ? back->data : back.error().what());
                  ws->end();
                });
              });
            });
  auto got = echoed.get_future();
  ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(got.get(), std::string("\0\1", 2));

  struct Case {
    std::string name, url, ca_file, error_part;
  };
  for (const Case& k : {
           // The system's store does not hold the test CA.
           Case{"untrusted CA", "wss://localhost:" + port + "/", "", "certificate verify failed"},
           // The certificate names localhost, not the address.
           Case{"other name", "wss://127.0.0.1:" + port + "/", ca, "certificate verify failed"},
           Case{"missing CA file", "wss://localhost:" + port + "/", (dir.path() / "none.pem").string(), "CA file"},
           // A plain handshake on the TLS port gets no WebSocket answer.
           Case{"plain to TLS", "ws://localhost:" + port + "/", "", "websocket: "},
       }) {
    auto r = Dial(k.url, {}, {.handshake_timeout = 5s, .ca_file = k.ca_file});
    ASSERT_FALSE(r) << k.name;
    EXPECT_NE(r.error().what().find(k.error_part), std::string::npos) << k.name << ": " << r.error().what();
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace tools::websocket::client
