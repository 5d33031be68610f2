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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <thread>

#include "common/backend/tools/http/ws_stream.hpp"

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

// The process-wide I/O thread of client connections (kept until the process ends).
struct ClientIo {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  std::thread::id id = thread.get_id();
  static ClientIo& get() {
    static ClientIo* io = [] {
      auto* p = new ClientIo();
      p->thread.detach();
      return p;
    }();
    return *io;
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

class ClientConn final : public http::WebSocketConnection, public std::enable_shared_from_this<ClientConn> {
 public:
  using Stream = ws::stream<beast::tcp_stream>;

  ClientConn(Stream stream, std::string remote)
      : ws_(std::move(stream)),
        ex_(ws_.get_executor()),
        read_timer_(ex_),
        write_timer_(ex_),
        remote_(std::move(remote)) {
    http::detail::forward_pongs(ws_, pong_);
  }

  Result<WsMessage> read() override {
    if (on_io_thread()) return fail("websocket: blocking read on the connection's I/O thread");
    auto p = std::make_shared<std::promise<Result<WsMessage>>>();
    auto f = p->get_future();
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, p] { self->start_read([p](Result<WsMessage> r) { p->set_value(std::move(r)); }); });
    return f.get();
  }
  void set_read_deadline(std::optional<Clock::time_point> d) override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, d] {
      self->read_deadline_ = d;
      self->arm_read_timer();
    });
  }
  void set_read_limit(std::size_t bytes) override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, bytes] {
      self->ws_.read_message_max(http::detail::read_limit_of(bytes));
    });
  }
  void set_pong_handler(std::function<void(std::string_view)> hook) override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, hook = std::move(hook)]() mutable { self->pong_ = std::move(hook); });
  }

  Status write(WsMessageType type, std::string data) override {
    if (on_io_thread()) return fail("websocket: blocking write on the connection's I/O thread");
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    write_async(type, std::move(data), [p](Status s) { p->set_value(std::move(s)); });
    return f.get();
  }
  void write_async(WsMessageType type, std::string data, std::function<void(Status)> done) override {
    Out o;
    o.type = type;
    o.data = std::move(data);
    o.done = std::move(done);
    enqueue(std::move(o));
  }
  void set_write_deadline(std::optional<Clock::time_point> d) override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, d] { self->write_deadline_ = d; });
  }
  Status ping(std::string payload, Clock::time_point deadline) override {
    if (on_io_thread()) return fail("websocket: blocking ping on the connection's I/O thread");
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    ping_async(std::move(payload), deadline, [p](Status s) { p->set_value(std::move(s)); });
    return f.get();
  }
  void ping_async(std::string payload, Clock::time_point deadline, std::function<void(Status)> done) override {
    Out o;
    o.kind = Out::Ping;
    o.data = std::move(payload);
    o.deadline = deadline;
    o.done = std::move(done);
    enqueue(std::move(o));
  }
  Status close(int code, std::string reason) override {
    Out o;
    o.kind = Out::Close;
    o.code = code;
    o.data = std::move(reason);
    o.deadline = Clock::now() + std::chrono::seconds(1);
    if (on_io_thread()) {
      enqueue(std::move(o));
      return {};
    }
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    o.done = [p](Status s) { p->set_value(std::move(s)); };
    enqueue(std::move(o));
    return f.get();
  }
  bool is_open() const override { return open_.load(); }
  const std::string& remote_address() const override { return remote_; }
  const http::Request& request() const override { return request_; }
  const http::Params& params() const override { return params_; }
  const std::string& client_ip() const override { return client_ip_; }

 private:
  using Out = http::detail::WsOutgoing;

  static bool on_io_thread() { return std::this_thread::get_id() == ClientIo::get().id; }

  Error error_of(boost::system::error_code ec, bool timed_out) { return http::detail::stream_error(ws_, ec, timed_out); }

  void teardown() {
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
  }

  void start_read(std::function<void(Result<WsMessage>)> done) {
    if (broken_) return done(fail(*broken_));
    if (reading_) return done(fail("websocket: concurrent read"));
    reading_ = true;
    read_done_ = std::move(done);
    arm_read_timer();
    auto self = shared_from_this();
    ws_.async_read(rbuf_, asio::bind_executor(ex_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); }));
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    read_timer_.cancel();
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    if (ec) {
      if (!broken_) broken_ = error_of(ec, read_timed_out_);
      teardown();
      if (done) done(fail(*broken_));
      return;
    }
    WsMessage m = http::detail::take_message(ws_, rbuf_);
    if (done) done(std::move(m));
  }

  void arm_read_timer() {
    if (!reading_ || !read_deadline_) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(*read_deadline_);
    auto self = shared_from_this();
    read_timer_.async_wait(asio::bind_executor(ex_, [self](beast::error_code ec) {
      if (ec || !self->reading_ || !self->read_deadline_ || Clock::now() < *self->read_deadline_) return;
      self->read_timed_out_ = true;
      self->teardown();
    }));
  }

  void enqueue(Out o) {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, o = std::move(o)]() mutable {
      self->queue_.push_back(std::move(o));
      if (!self->writing_) self->pump();
    });
  }

  void pump() {
    while (!queue_.empty() && broken_) {
      Out o = std::move(queue_.front());
      queue_.pop_front();
      if (o.done) o.done(o.kind == Out::Close ? Status{} : Status(fail(*broken_)));
    }
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    auto deadline = o.deadline ? o.deadline : write_deadline_;
    if (deadline && *deadline <= Clock::now()) {
      broken_ = Error::of(WsTimeout{});
      teardown();
      return pump();
    }
    auto self = shared_from_this();
    if (deadline) {
      write_timer_.expires_at(*deadline);
      write_timer_.async_wait(asio::bind_executor(ex_, [self, deadline](beast::error_code ec) {
        if (ec || !self->writing_ || Clock::now() < *deadline) return;
        self->write_timed_out_ = true;
        self->teardown();
      }));
    }
    http::detail::async_send(ws_, ex_, o, [self](beast::error_code ec) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    write_timer_.cancel();
    Out o = std::move(queue_.front());
    queue_.pop_front();
    Status st;
    if (o.kind == Out::Close) {
      if (!broken_) broken_ = Error::of(WsClosed(o.code, o.data));
      teardown();
    } else if (ec) {
      if (!broken_) broken_ = error_of(ec, write_timed_out_);
      teardown();
      st = fail(*broken_);
    }
    if (o.done) o.done(st);
    pump();
  }

  Stream ws_;
  asio::any_io_executor ex_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::string remote_;
  http::Request request_;
  http::Params params_;
  std::string client_ip_;

  // Touched on the strand only.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  std::function<void(Result<WsMessage>)> read_done_;
  std::deque<Out> queue_;
  bool writing_ = false;
  std::optional<Error> broken_;
  std::function<void(std::string_view)> pong_;
  std::atomic<bool> open_{true};
};

asio::awaitable<Result<http::WebSocketConnectionPtr>> dial(Url u, http::message::Headers headers,
                                                           std::chrono::milliseconds timeout) {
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
  stream.read_message_max(std::numeric_limits<std::uint64_t>::max());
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
  co_return std::make_shared<ClientConn>(std::move(stream), std::move(remote));
}

}  // namespace

Result<http::WebSocketConnectionPtr> Dial(std::string_view url, const http::message::Headers& headers,
                                          DialOptions options) {
  auto u = KV_TRY(parse_ws_url(url));
  auto& io = ClientIo::get();
  if (std::this_thread::get_id() == io.id) return fail("websocket: Dial on the client I/O thread");
  auto strand = asio::make_strand(io.ioc);
  auto f = asio::co_spawn(strand, dial(std::move(u), headers, options.handshake_timeout), asio::use_future);
  try {
    return f.get();
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial failed: ") + e.what());
  }
}

}  // namespace tools::websocket::client
