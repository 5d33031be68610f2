// The WebSocket connection over Beast: one strand per connection, a write queue, deadlines as timers that
// break the connection when they pass.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <future>

#include "common/backend/tools/http/ws_internal.hpp"

namespace tools::http {

namespace {
std::string_view close_code_name(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "";
  }
}
}  // namespace

std::string WsClosed::text() const {
  std::string s = fmt::format("websocket: close {}", code);
  if (auto n = close_code_name(code); !n.empty()) s += fmt::format(" ({})", n);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

namespace detail {

namespace websocket = beast::websocket;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

WsConnection::WsConnection(asio::io_context& ioc, asio::ip::tcp::socket sock, Request req, Params params,
                           std::string client_ip, std::size_t read_limit, std::thread::id io_thread)
    : strand_(asio::make_strand(ioc)),
      ws_(std::move(sock)),
      read_timer_(strand_),
      write_timer_(strand_),
      request_(std::move(req)),
      params_(std::move(params)),
      client_ip_(std::move(client_ip)),
      io_thread_(io_thread) {
  ws_.read_message_max(read_limit_of(read_limit));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.auto_fragment(false);
  forward_pongs(ws_, pong_);
}

WsConnection::~WsConnection() = default;

void WsConnection::accept(BeastRequest req, std::function<void(Status)> done) {
  auto self = shared_from_this();
  auto r = std::make_shared<BeastRequest>(std::move(req));
  asio::dispatch(strand_, [self, r, done = std::move(done)]() mutable {
    self->ws_.async_accept(*r, asio::bind_executor(self->strand_, [self, r, done = std::move(done)](
                                                                        boost::system::error_code ec) {
      if (ec) {
        self->open_ = false;
        self->broken_ = Error("websocket: handshake failed: " + ec.message());
        done(fail(*self->broken_));
        return;
      }
      done({});
    }));
  });
}

Error WsConnection::error_of(boost::system::error_code ec, bool timed_out) {
  return stream_error(ws_, ec, timed_out);
}

void WsConnection::teardown() {
  open_ = false;
  // A hook commonly holds the connection itself: drop it so the connection can go.
  pong_ = nullptr;
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  read_timer_.cancel();
  write_timer_.cancel();
}

// ---- reading

Result<WsMessage> WsConnection::read() {
  if (on_io_thread()) return fail("websocket: blocking read on the connection's I/O thread");
  auto p = std::make_shared<std::promise<Result<WsMessage>>>();
  auto f = p->get_future();
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, p] {
    self->start_read([p](Result<WsMessage> r) { p->set_value(std::move(r)); });
  });
  try {
    return f.get();
  } catch (const std::future_error&) {
    return fail(Error::of(WsClosed(1006, "connection abandoned")));
  }
}

void WsConnection::start_read(std::function<void(Result<WsMessage>)> done) {
  if (broken_) return done(fail(*broken_));
  if (reading_) return done(fail("websocket: concurrent read"));
  if (read_deadline_ && *read_deadline_ <= Clock::now()) {
    broken_ = Error::of(WsTimeout{});
    teardown();
    return done(fail(*broken_));
  }
  reading_ = true;
  read_done_ = std::move(done);
  arm_read_timer();
  auto self = shared_from_this();
  ws_.async_read(rbuf_, asio::bind_executor(strand_, [self](boost::system::error_code ec, std::size_t) {
    self->on_read(ec);
  }));
}

void WsConnection::on_read(boost::system::error_code ec) {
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
  WsMessage m = take_message(ws_, rbuf_);
  if (done) done(std::move(m));
}

void WsConnection::arm_read_timer() {
  if (!reading_) return;
  if (!read_deadline_) {
    read_timer_.cancel();
    return;
  }
  read_timer_.expires_at(*read_deadline_);
  auto self = shared_from_this();
  read_timer_.async_wait(asio::bind_executor(strand_, [self](boost::system::error_code ec) {
    if (ec || !self->reading_ || !self->read_deadline_ || Clock::now() < *self->read_deadline_) return;
    self->read_timed_out_ = true;
    self->teardown();
  }));
}

void WsConnection::set_read_deadline(std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, deadline] {
    self->read_deadline_ = deadline;
    self->arm_read_timer();
  });
}

void WsConnection::set_read_limit(std::size_t bytes) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, bytes] {
    self->ws_.read_message_max(read_limit_of(bytes));
  });
}

void WsConnection::set_pong_handler(std::function<void(std::string_view)> hook) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, hook = std::move(hook)]() mutable { self->pong_ = std::move(hook); });
}

// ---- writing

void WsConnection::enqueue(Out o) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, o = std::move(o)]() mutable {
    self->queue_.push_back(std::move(o));
    if (!self->writing_) self->pump();
  });
}

void WsConnection::pump() {
  while (!queue_.empty() && broken_) {
    Out o = std::move(queue_.front());
    queue_.pop_front();
    if (o.done) {
      // A close of a connection already ended is not an error.
      if (o.kind == Out::Close) o.done({});
      else o.done(fail(*broken_));
    }
  }
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Out& o = queue_.front();
  auto deadline = o.deadline ? o.deadline : write_deadline_;
  if (deadline && *deadline <= Clock::now()) {
    write_timed_out_ = true;
    broken_ = Error::of(WsTimeout{});
    teardown();
    return pump();
  }
  if (deadline) {
    write_timer_.expires_at(*deadline);
    auto self = shared_from_this();
    write_timer_.async_wait(asio::bind_executor(strand_, [self, deadline](boost::system::error_code ec) {
      if (ec || !self->writing_ || Clock::now() < *deadline) return;
      self->write_timed_out_ = true;
      self->teardown();
    }));
  }
  auto self = shared_from_this();
  async_send(ws_, strand_, o, [self](boost::system::error_code ec) { self->on_written(ec); });
}

void WsConnection::on_written(boost::system::error_code ec) {
  write_timer_.cancel();
  Out o = std::move(queue_.front());
  queue_.pop_front();
  Status st;
  if (o.kind == Out::Close) {
    // After our close frame the connection is over, whatever the peer answered.
    if (!broken_) broken_ = Error::of(WsClosed(o.code, o.data));
    teardown();
    st = {};
  } else if (ec) {
    if (!broken_) broken_ = error_of(ec, write_timed_out_);
    teardown();
    st = fail(*broken_);
  }
  if (o.done) o.done(st);
  pump();
}

Status WsConnection::write(WsMessageType type, std::string data) {
  if (on_io_thread()) return fail("websocket: blocking write on the connection's I/O thread");
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  write_async(type, std::move(data), [p](Status s) { p->set_value(std::move(s)); });
  try {
    return f.get();
  } catch (const std::future_error&) {
    return fail(Error::of(WsClosed(1006, "connection abandoned")));
  }
}

void WsConnection::write_async(WsMessageType type, std::string data, std::function<void(Status)> done) {
  Out o;
  o.kind = Out::Message;
  o.type = type;
  o.data = std::move(data);
  o.done = std::move(done);
  enqueue(std::move(o));
}

void WsConnection::set_write_deadline(std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, deadline] { self->write_deadline_ = deadline; });
}

Status WsConnection::ping(std::string payload, Clock::time_point deadline) {
  if (on_io_thread()) return fail("websocket: blocking ping on the connection's I/O thread");
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  Out o;
  o.kind = Out::Ping;
  o.data = std::move(payload);
  o.deadline = deadline;
  o.done = [p](Status s) { p->set_value(std::move(s)); };
  enqueue(std::move(o));
  try {
    return f.get();
  } catch (const std::future_error&) {
    return fail(Error::of(WsClosed(1006, "connection abandoned")));
  }
}

void WsConnection::ping_async(std::string payload, Clock::time_point deadline, std::function<void(Status)> done) {
  Out o;
  o.kind = Out::Ping;
  o.data = std::move(payload);
  o.deadline = deadline;
  o.done = std::move(done);
  enqueue(std::move(o));
}

Status WsConnection::close(int code, std::string reason) {
  if (on_io_thread()) {
    close_async(code, std::move(reason));
    return {};
  }
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  Out o;
  o.kind = Out::Close;
  o.code = code;
  o.data = std::move(reason);
  o.deadline = Clock::now() + std::chrono::seconds(1);
  o.done = [p](Status s) { p->set_value(std::move(s)); };
  enqueue(std::move(o));
  try {
    return f.get();
  } catch (const std::future_error&) {
    return {};
  }
}

void WsConnection::close_async(int code, std::string reason) {
  Out o;
  o.kind = Out::Close;
  o.code = code;
  o.data = std::move(reason);
  o.deadline = Clock::now() + std::chrono::seconds(1);
  enqueue(std::move(o));
}

void WsConnection::abandon() {
  open_ = false;
  pong_ = nullptr;
  if (!broken_) broken_ = Error::of(WsClosed(1006, "server stopped"));
  if (read_done_) {
    auto d = std::move(read_done_);
    read_done_ = nullptr;
    d(fail(*broken_));
  }
  while (!queue_.empty()) {
    Out o = std::move(queue_.front());
    queue_.pop_front();
    if (o.done) o.done(o.kind == Out::Close ? Status{} : Status(fail(*broken_)));
  }
}

}  // namespace detail
}  // namespace tools::http
