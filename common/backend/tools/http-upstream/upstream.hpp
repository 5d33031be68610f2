#pragma once
// The upstream side of a reverse proxy: an asynchronous HTTP/1.1 client, over TCP or TLS, with a keep-alive pool per
// back end (scheme, host and port); no thread per request. An exchange runs on the executor it is given (the HTTP
// server's connection: its socket and its completions stay on that connection's I/O thread and strand, so the answer
// reaches the connection's writer without crossing threads), or else on one of a few threads of the
// client's own (one io_context each; a calling thread keeps to one of them). Each I/O context has its own
// pool of idle connections, sockets registered with it (reusing one costs no system call); when the context
// shuts down, a service of it closes what its pools keep.
// The answer comes back through a sink, called on the exchange's executor: the head once, then the body
// piece by piece (the next piece is read only once the sink asks for it, so a slow client slows the back
// end down instead of filling memory), then the end.
// TLS back ends must show a certificate that chains to the trusted CAs (the system's store, or the CA file
// of the settings) and names the host dialed; TLS 1.2 at least.
// Bounds: connecting (with the TLS handshake), and every wait for the back end (the idle bound).
// A request body goes out from where it is: memory, or the temporary file a large body was kept in, read
// in pieces (never whole). The answer's head is read while the body is still going out: a back end that
// answers early (a 413 after the header) has that answer passed on, and the rest of the body is not sent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/request.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {
struct IoExecutor;
}

namespace tools::http_upstream {

struct UpstreamRequest {
  std::string method;
  std::string host;  // name or address (IPv6 without brackets)
  std::string port;
  std::string target;                     // raw path and query, sent as they are
  tools::http::message::Headers headers;  // without Host and framing headers
  std::string body;
  // A body kept in a file (the HTTP server's temporary file of a large request): sent from the file in
  // pieces, in place of `body`.
  std::shared_ptr<const tools::http::BodyFile> body_file;
  bool tls = false;  // https: the exchange runs over TLS
};

struct UpstreamHead {
  int status = 0;
  tools::http::message::Headers headers;        // framing and hop-by-hop headers left out
  std::optional<std::uint64_t> content_length;  // the declared length, when there is one
};

class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  virtual void on_head(UpstreamHead head) = 0;
  // One piece of the body; call more(true) to have the next one read, more(false) to drop the exchange
  // (the client is gone): the connection is closed and on_done follows with an error.
  virtual void on_piece(std::string piece, std::function<void(bool go_on)> more) = 0;
  // The end: success after the whole body; an error before the head (nothing was answered) or while the
  // body was coming (the answer is incomplete).
  virtual void on_done(tools::platform::Status st, bool head_sent) = 0;
};

struct UpstreamSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  unsigned threads = 2;
  std::size_t max_idle_per_backend = 256;
  std::size_t piece_bytes = 64 * 1024;
  std::string ca_file;  // the CAs trusted for TLS back ends (PEM); empty: the system's store
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamSettings s = {});
  ~UpstreamClient();  // stops the threads and closes every connection
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // on: the executor to run the exchange on (an HTTP server connection's); null for the client's own threads.
  void send(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink, const tools::http::IoExecutor* on = nullptr);
  // Connections open towards back ends (busy and idle), for tests and metrics.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tools::http_upstream
