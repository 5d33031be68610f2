#pragma once
// Internal to the Beast files of WebSocket connections (the server's and the client's): what both sides do
// with a Beast WebSocket stream, whatever its lowest layer. Every call runs on the connection's strand.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http::detail {

// One entry of a connection's write queue.
struct WsOutgoing {
  enum Kind { Message, Ping, Pong, Close } kind = Message;
  WsMessageType type = WsMessageType::text;
  std::string data;  // the message, the ping payload or the close reason
  int code = 0;      // the close code
  std::optional<WebSocketConnection::Clock::time_point> deadline;
  std::function<void(platform::Status)> done;
};

// Hands the payload of every pong the stream reads to hook (when set); whatever the hook throws is dropped.
// hook is read when a pong arrives, so it may be replaced later.
template <class Stream>
void forward_pongs(Stream& ws, const std::function<void(std::string_view)>& hook) {
  ws.control_callback([&hook](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == boost::beast::websocket::frame_type::pong && hook) {
      try {
        hook(std::string_view(payload.data(), payload.size()));
      } catch (...) {}
    }
  });
}

// The error a failed read or write of ws ends the connection with: a passed deadline, the peer's close
// frame (1005 without a code), 1009 for a message over the read limit, 1006 for anything else.
template <class Stream>
platform::Error stream_error(const Stream& ws, boost::system::error_code ec, bool timed_out) {
  namespace websocket = boost::beast::websocket;
  if (timed_out) return platform::Error::of(WsTimeout{});
  if (ec == websocket::error::closed) {
    const auto& r = ws.reason();
    int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    return platform::Error::of(WsClosed(code, std::string(r.reason.data(), r.reason.size())));
  }
  return platform::Error::of(WsClosed(ec == websocket::error::message_too_big ? 1009 : 1006, ec.message()));
}

// The message just read into buf (emptied).
template <class Stream>
WsMessage take_message(const Stream& ws, boost::beast::flat_buffer& buf) {
  WsMessage m;
  m.type = ws.got_text() ? WsMessageType::text : WsMessageType::binary;
  m.data = boost::beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  return m;
}

// Read limit of 0: no limit.
inline std::uint64_t read_limit_of(std::size_t bytes) {
  return bytes == 0 ? std::numeric_limits<std::uint64_t>::max() : bytes;
}

// Starts writing o (a message, a ping of at most 125 bytes, or a close frame whose reason is cut to 123
// bytes); written(ec) then runs on ex. o must stay where it is until then.
template <class Stream, class Executor, class Written>
void async_send(Stream& ws, const Executor& ex, const WsOutgoing& o, Written written) {
  namespace websocket = boost::beast::websocket;
  switch (o.kind) {
    case WsOutgoing::Message:
      ws.text(o.type == WsMessageType::text);
      ws.async_write(boost::asio::buffer(o.data),
                     boost::asio::bind_executor(
                         ex, [written](boost::system::error_code ec, std::size_t) mutable { written(ec); }));
      break;
    case WsOutgoing::Ping:
      ws.async_ping(websocket::ping_data(o.data.substr(0, 125)), boost::asio::bind_executor(ex, std::move(written)));
      break;
    case WsOutgoing::Pong:
      ws.async_pong(websocket::ping_data(o.data.substr(0, 125)), boost::asio::bind_executor(ex, std::move(written)));
      break;
    case WsOutgoing::Close: {
      websocket::close_reason r;
      r.code = static_cast<std::uint16_t>(o.code);
      r.reason = o.data.substr(0, 123);
      ws.async_close(r, boost::asio::bind_executor(ex, std::move(written)));
      break;
    }
  }
}

}  // namespace tools::http::detail
