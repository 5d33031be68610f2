#pragma once
// The HTTP server: listens, reads requests, runs them through an Engine, writes the answers, hands
// WebSocket upgrades to their handlers, and stops in order.
//
//   Engine engine; ... routes ...
//   Server server(engine, {.host = "127.0.0.1", .port = 0});
//   KV_CHECK(server.start(run_ctx));         // returns once listening
//   uint16_t port = server.port();           // the bound port (port 0 asks for an ephemeral one)
//   ...
//   server.shutdown(std::chrono::seconds(10));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // The request header must arrive within this (from the connection's start, or from the first byte of
  // a kept-alive connection's next request).
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // The whole request (header and body) must arrive within this.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Each write of the answer must finish within this.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(600);
  bool keep_alive = true;
  // A bigger request header (or one header field of 64 KiB or more) is refused with 431.
  std::size_t max_header_bytes = 1u << 20;
  // A bigger request body is refused with 413 (0: no limit).
  std::size_t max_body_bytes = std::size_t(2048) << 20;
  // A bigger body goes to an unlinked temporary file in body_spill_dir (empty: the system's temporary
  // folder) instead of memory.
  std::size_t body_memory_bytes = std::size_t(1) << 20;
  std::filesystem::path body_spill_dir{};
  // A body with a JSON media type nested deeper than this is refused with 400.
  std::size_t max_json_depth = 256;
  // Open connections at most (0: the descriptor limit less a reserve of an eighth, at least 64). At the
  // cap a new connection closes the oldest one still waiting for its request, or is closed at once.
  std::size_t max_connections = 0;
  // Threads running the sockets (0: one per CPU).
  unsigned io_threads = 0;
  // Threads of the handler executor, so a handler that blocks (database, other services) never stalls
  // the other connections: at most this many spare threads (compensated) or handler threads (pool).
  // 0 runs handlers on the I/O threads with nothing to stand in for a blocked one (only for handlers
  // that never block).
  unsigned handler_threads = 64;
  // How long an idle handler thread watches for the next request before it sleeps (one thread at a
  // time), so a busy server hands requests over without a wake-up each; 0 never watches (pool only).
  std::chrono::microseconds handler_spin{50};
  enum class HandlerMode {
    // A handler runs on the I/O thread that read its request. When every thread of an I/O context has
    // been inside a handler for longer than blocking_after, a spare thread from the handler executor
    // joins that context and serves its other connections until a handler returns; then it goes back.
    compensated,
    // Every handler is handed to a thread of the handler executor; the I/O thread waits for its answer.
    pool,
  };
  HandlerMode handler_mode = HandlerMode::compensated;
  // How long a handler may hold every thread of its I/O context before a spare thread joins (compensated).
  std::chrono::microseconds blocking_after{500};
  // Requests that may wait for a handler thread; more are answered 503 (pool). Under compensation no
  // request waits in a queue: while every thread of a context and every spare is held, the context reads
  // no further requests (the sockets hold them back).
  std::size_t handler_queue = 16384;
  // Peers whose X-Forwarded-For / X-Real-IP headers are believed (addresses or CIDR ranges).
  std::vector<std::string> trusted_proxies = {"127.0.0.0/8", "::1/128"};
  // Bytes of a streamed answer that may wait to be sent before its writer is held back.
  std::size_t stream_window_bytes = std::size_t(1) << 20;
  // Largest WebSocket message accepted by default (0: no limit); a bigger one closes with 1009.
  std::size_t websocket_read_limit = std::size_t(16) << 20;
  // The server's own troubles (accept failures, handler exceptions); never request headers.
  std::function<void(std::string_view)> error_log{};
  // The answer for a body over max_body_bytes (runs without middleware); default: 413 with a text.
  Handler body_too_large{};
};

class Server {
 public:
  Server(Engine& engine, ServerSettings settings);
  // Shuts down with a 10 s bound when still running, and joins the threads a shut-down from one of its own
  // handlers left running (so it is destroyed outside its handlers).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; returns once the socket listens. base is every request's context: when it
  // ends, the requests in flight see their context end.
  platform::Status start(const platform::Ctx& base = platform::Ctx());
  // The bound port and "host:port" (valid after start).
  std::uint16_t port() const;
  std::string address() const;
  // Blocks until shutdown() has finished.
  void wait();
  // Ordered stop: stop accepting, close idle keep-alive connections, let requests in flight finish
  // within the bound, close the WebSocket connections (1001), cancel what is left, stop the threads.
  // Returns an error when requests or WebSocket handlers were still running at the bound.
  platform::Status shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool running() const;

  // Counts for tests and metrics.
  std::size_t open_connections() const;
  std::size_t open_websockets() const;
  struct HandlerStats {
    std::size_t spares = 0;     // spare threads serving an I/O context now
    std::uint64_t lent = 0;     // spare threads that joined an I/O context since start
    std::uint64_t refused = 0;  // spares wanted while the bound (handler_threads) was reached
  };
  HandlerStats handler_stats() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tools::http
