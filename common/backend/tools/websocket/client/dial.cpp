// The client side of WebSocket connections over Beast. All client connections of the process share one I/O
// thread; each connection has its own strand, a write queue and deadline timers.
#include "common/backend/tools/websocket/client/dial.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <future>
#include <thread>

#include "common/backend/tools/http/ws_core.hpp"

namespace tools::websocket::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using http::WsClosed;
using http::WsMessage;
using http::WsMessageType;
using http::WsTimeout;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using Clock = http::WebSocketConnection::Clock;

namespace {

// The process-wide I/O thread of client connections, stopped and joined when the process exits.
struct ClientIo {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  std::thread::id id = thread.get_id();
  ~ClientIo() {
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  static ClientIo& get() {
    static ClientIo io;
    return io;
  }
};

struct Url {
  std::string host, port, target;
};

Result<Url> parse_ws_url(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return fail(fmt::format("malformed ws or wss URL \"{}\"", url));
  std::string scheme(url.substr(0, p));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "ws") return fail(fmt::format("websocket: unsupported URL scheme \"{}\"", scheme));
  std::string_view rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("malformed ws or wss URL \"{}\"", url));
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return fail(fmt::format("malformed ws or wss URL \"{}\"", url));
  if (u.port.empty()) u.port = "80";
  return u;
}

using ClientConn = http::detail::WsCore<beast::tcp_stream>;

asio::awaitable<Result<http::WebSocketConnectionPtr>> dial(Url u, http::message::Headers headers,
                                                           std::chrono::milliseconds timeout, std::size_t read_limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(fmt::format("dial tcp {}:{}: lookup: {}", u.host, u.port, rec.message()));

  ClientConn::Stream stream(ex);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return fail(fmt::format("dial tcp {}:{}: {}", u.host, u.port,
                               cec == beast::error::timeout ? std::string("i/o timeout") : cec.message()));
  }
  tcp_layer.expires_never();
  boost::system::error_code nd;
  tcp_layer.socket().set_option(tcp::no_delay(true), nd);

  ws::stream_base::timeout t{};
  t.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  stream.set_option(t);
  stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  stream.auto_fragment(false);
  const bool default_port = u.port == "80";
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!default_port) host_header += ":" + u.port;
  ws::response_type res;
  auto [hec] = co_await stream.async_handshake(res, host_header, u.target, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    if (hec == ws::error::upgrade_declined || res.result_int() != 0) {
      co_return fail(fmt::format("websocket: bad handshake (status {})", res.result_int()));
    }
    co_return fail(fmt::format("websocket: handshake failed: {}",
                               hec == beast::error::timeout ? std::string("i/o timeout") : hec.message()));
  }
  std::string remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  co_return std::make_shared<ClientConn>(std::move(stream), ex, ClientIo::get().id, std::move(remote), http::Request{},
                                        http::Params{}, std::string{}, read_limit);
}

}  // namespace

Result<http::WebSocketConnectionPtr> Dial(std::string_view url, const http::message::Headers& headers,
                                          DialOptions options) {
  auto u = KV_TRY(parse_ws_url(url));
  auto& io = ClientIo::get();
  if (std::this_thread::get_id() == io.id) return fail("websocket: Dial on the client I/O thread");
  auto strand = asio::make_strand(io.ioc);
  auto f = asio::co_spawn(strand, dial(std::move(u), headers, options.handshake_timeout, options.read_limit), asio::use_future);
  try {
    return f.get();
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial failed: ") + e.what());
  }
}

void DialAsync(std::string_view url, const http::message::Headers& headers, DialOptions options,
               std::move_only_function<void(Result<http::WebSocketConnectionPtr>)> done) {
  auto& io = ClientIo::get();
  auto strand = asio::make_strand(io.ioc);
  auto u = parse_ws_url(url);
  if (!u) {
    asio::post(strand, [done = std::move(done), e = u.error()]() mutable { done(fail(e)); });
    return;
  }
  // The handler owns the callback; shared because co_spawn's completion handler must be copyable.
  auto cb = std::make_shared<std::move_only_function<void(Result<http::WebSocketConnectionPtr>)>>(std::move(done));
  asio::co_spawn(strand, dial(std::move(*u), headers, options.handshake_timeout, options.read_limit),
                 [cb](std::exception_ptr ep, Result<http::WebSocketConnectionPtr> r) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       r = fail(std::string("websocket: dial failed: ") + e.what());
                     } catch (...) {
                       r = fail("websocket: dial failed");
                     }
                   }
                   try {
                     (*cb)(std::move(r));
                   } catch (...) {
                     // The caller's callback must not throw onto the I/O thread.
                   }
                 });
}

}  // namespace tools::websocket::client
