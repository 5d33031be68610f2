#pragma once
// Opens a client WebSocket connection (ws:// or wss://host[:port]/path?query) with the given handshake
// headers. The connection has the same interface as the ones the HTTP server accepts: pings from the peer
// are answered with pongs, a close from the peer is answered with the same status and ends the read.
// wss:// checks the server's certificate against the system's CA store (or DialOptions::ca_file) and the
// URL's host name (or address); there is no way to skip the check.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::websocket::client {

struct DialOptions {
  // Connecting and the opening handshake together.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(45);
  // Largest message accepted (0: no limit); a bigger one closes the connection with 1009.
  std::size_t read_limit = std::size_t(16) << 20;
  // wss://: a PEM file of the CA certificates to trust instead of the system's store.
  std::string ca_file;
  // A connection the HTTP server accepted: the new one runs on its I/O thread, so relaying between the
  // two never crosses threads. Without it (or for any other connection) the client I/O threads serve it.
  http::WebSocketConnectionPtr alongside;
};

platform::Result<http::WebSocketConnectionPtr> Dial(std::string_view url, const http::message::Headers& headers,
                                                    DialOptions options = {});

// As Dial, without waiting: connects and shakes hands on the client I/O thread and then calls done there
// with the connection or the error (done must not block). A malformed URL is reported through done too.
// Callable from any thread, the server's I/O threads included.
void DialAsync(std::string_view url, const http::message::Headers& headers, DialOptions options,
               std::move_only_function<void(platform::Result<http::WebSocketConnectionPtr>)> done);

}  // namespace tools::websocket::client
