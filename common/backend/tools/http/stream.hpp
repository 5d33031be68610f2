#pragma once
// An answer written piece by piece: the status and headers first, then the body in chunks (chunked
// transfer; an HTTP/1.0 client gets the raw bytes and the connection closes at the end).
//
//   api.GET("/export", [](Context& c) {              // on the handler pool: blocking writes are fine
//     auto s = c.stream();
//     s.start(200, {{"Content-Type", "text/csv"}});
//     while (auto rows = next_rows()) if (!s.write(*rows)) return;   // false: the client is gone
//     s.finish();
//   });
//
//   e.GET("/proxy/*rest", h).run_inline();           // on an I/O thread: never block, continue in `ready`
//   void h(Context& c) {
//     auto s = std::make_shared<ResponseStream>(c.stream());
//     upstream.on_piece([s](std::string piece) { s->write_async(std::move(piece), [](bool ok) { ... }); });
//   }
//
// Every call is safe from any thread, also after the handler has returned (the handler may keep the
// stream and answer later; copy from the request what it needs before returning). At most `window`
// bytes (a server setting) wait to be sent: write() blocks the calling thread beyond that (never on an
// I/O thread: there it only queues), write_async() calls `ready` once there is room again.
// A stream dropped without finish() or abort() is aborted.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/http/message/headers.hpp"

namespace tools::http {

namespace detail {
struct StreamState;
}

class ResponseStream {
 public:
  ResponseStream() = default;
  explicit ResponseStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&& o) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  // Sends the status and headers; the body follows in chunks without a declared length (any
  // Content-Length or Transfer-Encoding given is dropped). Only once; false when too late.
  bool start(int status, message::Headers headers = {});
  // A whole answer with its length instead of a stream (the connection may serve its next request).
  // Only before start(); false otherwise.
  bool respond(int status, message::Headers headers, std::string body);
  // Queues one piece of the body (start(200) first when nothing was started). Blocks while more than the
  // window waits to be sent, except on an I/O thread. False once the client is gone or the stream ended.
  bool write(std::string piece);
  // Queues one piece; ready(ok) runs once less than the window waits: at once on the calling thread
  // when there is room, else later on the connection's I/O thread. ok is false when the client is gone.
  void write_async(std::string piece, std::function<void(bool ok)> ready);
  // Ends the body with the last chunk; the connection goes on with its next request.
  void finish();
  // Sends what is queued and ends the connection without the last chunk, so the client sees an
  // incomplete answer (before start(): the connection ends without an answer).
  void abort();
  // False once the client is gone or the stream ended.
  bool is_open() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::StreamState> s_;
};

}  // namespace tools::http
