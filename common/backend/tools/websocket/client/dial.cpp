// The client side of WebSocket connections over Beast, plain or over TLS. Client connections share a few
// client I/O threads (one io_context each, connections spread over them); each connection has its own
// strand, a write queue and deadline timers. A connection dialed alongside a server connection lives on
// that connection's I/O thread instead.
#include "common/backend/tools/websocket/client/dial.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/backend/tools/http/ws_internal.hpp"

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

// The client I/O threads of the process (one io_context each), stopped and joined when the process exits.
struct ClientIo {
  // One I/O thread with the context it runs. The thread member comes after the context and the
  // guard, so it is destroyed, and thereby joined, before they are.
  struct Lane {
    // The hint 1 promises that a single thread runs this context; other threads may still post
    // work to it.
    asio::io_context ioc{1};
    // Keeps run() from returning while the lane has no connection to serve.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
    std::jthread thread;
    // A copy of the thread's id, written once in the constructor and then only read, so
    // on_client_thread needs no lock.
    std::thread::id id;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  // Counts the picks made so far; its remainder by the number of lanes selects the lane.
  std::atomic<std::size_t> next{0};

  ClientIo() {
    // A quarter of the hardware threads, held between 1 and 4: 12 give 3 lanes, 64 give 4, and 2
    // give 1, as does a count of 0, which the library returns when it cannot tell.
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      auto l = std::make_unique<Lane>();
      l->thread = std::jthread([ioc = &l->ioc] { ioc->run(); });
      l->id = l->thread.get_id();
      lanes.push_back(std::move(l));
    }
  }
  // Stops every lane before joining any, so they wind down together. stop() makes run() return
  // without waiting for open connections, whose pending operations would otherwise keep it going
  // after the guard is gone.
  ~ClientIo() {
    for (auto& l : lanes) {
      l->guard.reset();
      l->ioc.stop();
    }
    for (auto& l : lanes)
      if (l->thread.joinable()) l->thread.join();
  }
  // Round robin over the lanes. Relaxed order is enough, since the counter publishes no other
  // data.
  Lane& pick() { return *lanes[next.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }
  // True on any lane's thread, not only on the one a new connection would get.
  bool on_client_thread() const {
    for (const auto& l : lanes)
      if (l->id == std::this_thread::get_id()) return true;
    return false;
  }
  static ClientIo& get() {
    // Built by the first caller, so the threads start only when something needs them; the language
    // makes concurrent first calls wait for the one construction.
    static ClientIo io;
    return io;
  }
};

// The parts of a dialed URL. An IPv6 host is held without its brackets, the port is text and is
// filled in when the URL omits it, and the target starts with a slash.
struct Url {
  bool tls = false;
  std::string host, port, target;
};

Result<Url> parse_ws_url(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return fail(fmt::format("malformed ws or wss URL \"{}\"", url));
  std::string scheme(url.substr(0, p));
  // Schemes compare without regard to case, so "WSS" works; the cast to unsigned char is needed
  // because tolower is undefined for negative values.
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "ws" && scheme != "wss") return fail(fmt::format("websocket: unsupported URL scheme \"{}\"", scheme));
  Url u;
  u.tls = scheme == "wss";
  std::string_view rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  // User information before the last @ is dropped and goes into neither the host nor the headers.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 address contains colons itself, so the port is looked for only after the
  // closing bracket.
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
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

using PlainConn = http::detail::WsCore<beast::tcp_stream>;
using TlsConn = http::detail::WsCore<beast::ssl_stream<beast::tcp_stream>>;

// TLS client settings, one per CA source, kept for the life of the process (loading the system's store
// for every dial would cost milliseconds each).
Result<std::shared_ptr<asio::ssl::context>> tls_context(const std::string& ca_file) {
  // Held during loading as well, so two first dials with the same CA source do not both read it.
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
  std::lock_guard l(m);
  // The key is the path alone: a CA file replaced on disk under the same name is not read again by
  // this process.
  if (auto it = made.find(ca_file); it != made.end()) return it->second;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(fmt::format("websocket: system CA store: {}", ec.message()));
  } else {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return fail(fmt::format("websocket: CA file \"{}\": {}", ca_file, ec.message()));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Reached only after a successful load. A failure is not remembered, so a later dial tries the
  // source again.
  made.emplace(ca_file, ctx);
  return ctx;
}

// Names the server for TLS (SNI, for a host name only) and asks OpenSSL to check the certificate against
// the host name or address while it verifies the chain.
Status expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  // Belongs to the SSL object and must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // No parse error means the host is an address literal. It is matched against the certificate's
  // IP entries, and SNI is left out because it carries names only.
  if (!aec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) != 1)
      return fail(fmt::format("websocket: cannot check the certificate against {}", host));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return fail(fmt::format("websocket: cannot name the server {} for TLS", host));
  // Refuses wildcards that cover just part of a label, such as "w*.localhost"; a whole-label "*"
  // still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return fail(fmt::format("websocket: cannot check the certificate against {}", host));
  return {};
}

// Asks for the verification result first, because it says why a certificate was refused while the
// handshake's own error code is generic. The result stays X509_V_OK when the handshake ended for
// another reason, and then the error code decides the text.
std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK)
    return fmt::format("websocket: TLS handshake failed: certificate verify failed: {}",
                       X509_verify_cert_error_string(v));
  if (ec == beast::error::timeout) return "websocket: TLS handshake failed: i/o timeout";
  return fmt::format("websocket: TLS handshake failed: {}", ec.message());
}

// Where a new connection runs: its strand and the thread of that strand's context.
struct Home {
  asio::any_io_executor ex;
  std::thread::id thread;
};

// Must run while alongside is still set. The cast yields null for an empty pointer as well as for
// another kind of connection, and both fall through to a client lane, where the connection gets a
// new strand.
Home home_for(const DialOptions& o) {
  if (auto* srv = dynamic_cast<http::detail::WsConnection*>(o.alongside.get()))
    return {srv->executor(), srv->io_thread()};
  auto& lane = ClientIo::get().pick();
  return {asio::make_strand(lane.ioc), lane.id};
}

// What the handshake learned besides the stream, which the caller owns and passes by reference.
struct Opened {
  std::string remote;
};

// Goes through lookup, TCP connect, TLS where the stream has that layer, and the WebSocket
// upgrade. Failures come back as values, because as_tuple hands over the error code instead of
// throwing. The deadline is a point in time, so whatever one step uses up is missing from the
// next.
template <class WsStream>
asio::awaitable<Result<Opened>> connect_and_shake(WsStream& stream, const Url& u, const http::message::Headers& headers,
                                                  Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(fmt::format("dial tcp {}:{}: lookup: {}", u.host, u.port, rec.message()));

  auto& tcp_layer = beast::get_lowest_layer(stream);
  // This one expiry covers the connect and the TLS handshake below.
  tcp_layer.expires_at(deadline);
  // Tries the resolved endpoints in turn; ep is the one that accepted.
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return fail(fmt::format("dial tcp {}:{}: {}", u.host, u.port,
                               cec == beast::error::timeout ? std::string("i/o timeout") : cec.message()));
  }
  // Turns off Nagle's delay for small messages. The error is ignored, since the connection works
  // without the option.
  boost::system::error_code nd;
  tcp_layer.socket().set_option(tcp::no_delay(true), nd);

  // Decided at compile time: the plain stream has no TLS layer to call, so this block would not
  // compile for it.
  if constexpr (std::is_same_v<typename WsStream::next_layer_type, beast::ssl_stream<beast::tcp_stream>>) {
    auto& tls = stream.next_layer();
    // Has to precede the handshake, whose first message already carries the server name.
    if (auto st = expect_peer(tls.native_handle(), u.host); !st) co_return fail(st.error());
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return fail(tls_failure(tls.native_handle(), tec));
  }
  // From here the WebSocket stream runs its own timers; a TCP expiry left armed would cut the
  // finished connection off at the dial deadline.
  tcp_layer.expires_never();

  ws::stream_base::timeout t{};
  // The rest of the budget: with 45 s allowed and 2 s spent, 43 s remain. The floor of 1 ms keeps
  // the duration positive when the deadline has passed.
  t.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  // Beast neither closes a silent connection nor sends pings of its own.
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  stream.set_option(t);
  // The stream stores the decorator, so it captures a copy of the headers. insert adds a field
  // without replacing one of the same name, so repeated headers are all sent.
  stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  // Sends a message as one frame instead of splitting it by the size of the write buffer.
  stream.auto_fragment(false);
  const bool default_port = u.port == (u.tls ? "443" : "80");
  // Restores the brackets the parser removed and names only a port that is not the scheme's
  // default: "::1" with port 9000 becomes "[::1]:9000", while "localhost" with wss and 443 stays
  // bare.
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
  // The address really connected to, which may be any of those the name resolved to.
  co_return Opened{fmt::format("{}:{}", ep.address().to_string(), ep.port())};
}

// Takes its arguments by value because the coroutine outlives the DialAsync call that starts it.
// The deadline is fixed when it begins to run on its executor. On failure the local stream is
// destroyed and its socket closes with it; on success it moves into the connection.
asio::awaitable<Result<http::WebSocketConnectionPtr>> dial(Url u, http::message::Headers headers, DialOptions o,
                                                           std::thread::id io_thread) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + o.handshake_timeout;
  if (u.tls) {
    auto ctx = tls_context(o.ca_file);
    if (!ctx) co_return fail(ctx.error());
    TlsConn::Stream stream(ex, **ctx);
    auto opened = co_await connect_and_shake(stream, u, headers, deadline);
    if (!opened) co_return fail(opened.error());
    // The empty request and parameters fill the places of an incoming request, which a dialed
    // connection does not have.
    co_return std::make_shared<TlsConn>(std::move(stream), ex, io_thread, std::move(opened->remote), http::Request{},
                                        http::Params{}, std::string{}, o.read_limit);
  }
  PlainConn::Stream stream(ex);
  auto opened = co_await connect_and_shake(stream, u, headers, deadline);
  if (!opened) co_return fail(opened.error());
  co_return std::make_shared<PlainConn>(std::move(stream), ex, io_thread, std::move(opened->remote), http::Request{},
                                        http::Params{}, std::string{}, o.read_limit);
}

}  // namespace

Result<http::WebSocketConnectionPtr> Dial(std::string_view url, const http::message::Headers& headers,
                                          DialOptions options) {
  auto u = KV_TRY(parse_ws_url(url));
  options.alongside = nullptr;  // a blocking dial never runs on a server's I/O thread
  // Waiting here would block a lane, possibly the very one that has to run the dial, and the
  // future would then never become ready.
  if (ClientIo::get().on_client_thread()) return fail("websocket: Dial on the client I/O thread");
  auto home = home_for(options);
  auto f = asio::co_spawn(home.ex, dial(std::move(u), headers, std::move(options), home.thread), asio::use_future);
  try {
    // Ordinary failures arrive inside the Result; the catch turns an exception thrown in the
    // coroutine into one too.
    return f.get();
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial failed: ") + e.what());
  }
}

void DialAsync(std::string_view url, const http::message::Headers& headers, DialOptions options,
               std::move_only_function<void(Result<http::WebSocketConnectionPtr>)> done) {
  // Chosen before the URL is parsed, so that a malformed URL also has an executor to report on,
  // and before alongside is cleared below.
  auto home = home_for(options);
  auto u = parse_ws_url(url);
  if (!u) {
    // Posted rather than called, so done does not run inside DialAsync, where the caller may hold
    // a lock.
    asio::post(home.ex, [done = std::move(done), e = u.error()]() mutable { done(fail(e)); });
    return;
  }
  options.alongside = nullptr;  // the connection is not kept by its own dial
  // The handler owns the callback; shared because co_spawn's completion handler must be copyable.
  auto cb = std::make_shared<std::move_only_function<void(Result<http::WebSocketConnectionPtr>)>>(std::move(done));
  asio::co_spawn(home.ex, dial(std::move(*u), headers, std::move(options), home.thread),
                 [cb](std::exception_ptr ep, Result<http::WebSocketConnectionPtr> r) {
                   // After a throw r is merely default-constructed, a success holding a null
                   // pointer, so it has to be replaced by an error before done sees it.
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
