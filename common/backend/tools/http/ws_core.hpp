/*
 * Turns calls from any thread into work on one strand, so the connection's mutable state needs no
 * lock. A read goes from start_read() to on_read(); a write goes through enqueue(), pump() and
 * on_written(), which pumps the next one. The blocking calls queue the same work and wait on a
 * promise. A failure is kept in broken_, and teardown() closes the socket so that pending
 * operations complete and report it. The end hook runs when neither a read nor a write is
 * outstanding.
 */
#pragma once
// Internal to the Beast files of WebSocket connections: the one connection core of the server's and the
// client's connections, whatever the stream's lowest layer. Reads, a write queue and deadline timers run
// on the connection's executor (a strand); blocking calls wait from other threads; nothing here owns a
// thread.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/http/ws_stream.hpp"

namespace tools::http::detail {

// Must be owned by a shared_ptr before any operation is started, because the handlers capture
// shared_from_this(). That capture keeps the connection alive until its pending reads, writes and
// timers have completed.
template <class NextLayer>
class WsCore final : public WebSocketConnection, public std::enable_shared_from_this<WsCore<NextLayer>> {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;
  using Executor = boost::asio::any_io_executor;
  using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

  // ex: the strand every operation of the connection runs on (the stream's own executor or a strand of
  // it); io_thread: the thread running it, where blocking calls are refused.
  WsCore(Stream ws, Executor ex, std::thread::id io_thread, std::string remote, Request req = {}, Params params = {},
         std::string client_ip = {}, std::size_t read_limit = 0)
      : ws_(std::move(ws)),
        ex_(std::move(ex)),
        read_timer_(ex_),
        write_timer_(ex_),
        remote_(std::move(remote)),
        request_(std::move(req)),
        params_(std::move(params)),
        client_ip_(std::move(client_ip)),
        io_thread_(io_thread) {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(read_limit_of(read_limit));
    // Sends each message as one frame instead of splitting it by the size of the write buffer.
    ws_.auto_fragment(false);
    // Beast calls this while a read is in progress. A close frame also selects ping_ in the first
    // line, but the kind check keeps it from reaching the hook. Exceptions stop here, so a
    // throwing hook does not break the read that called it.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      auto& hook = kind == websocket::frame_type::pong ? pong_ : ping_;
      if (kind != websocket::frame_type::close && hook) {
        try {
          hook(std::string_view(payload.data(), payload.size()));
        } catch (...) {}
      }
    });
  }
  // Covers a connection dropped without teardown(); if the hook has run already, this does
  // nothing.
  ~WsCore() override { run_on_end(); }

  Stream& stream() { return ws_; }
  // The executor every operation of the connection runs on, and the thread running it: a connection made
  // to relay this one's messages can live on the same thread.
  const Executor& executor() const { return ex_; }
  std::thread::id io_thread() const { return io_thread_; }

  // Server side: completes the handshake; done runs on the connection's executor.
  void accept(BeastRequest req, std::function<void(platform::Status)> done) {
    auto self = this->shared_from_this();
    // async_accept() keeps a reference to the request, so the shared copy is captured by the
    // completion handler to outlive the handshake.
    auto r = std::make_shared<BeastRequest>(std::move(req));
    boost::asio::dispatch(ex_, [self, r, done = std::move(done)]() mutable {
      self->ws_.async_accept(
          *r, boost::asio::bind_executor(self->ex_, [self, r, done = std::move(done)](boost::system::error_code ec) {
            if (ec) {
              self->broken_ = platform::Error("websocket: handshake failed: " + ec.message());
              self->teardown();
              done(platform::fail(*self->broken_));
              return;
            }
            done({});
          }));
    });
  }
  // Runs once on the executor when the connection has ended, however it ended.
  void set_on_end(std::function<void()> f) { on_end_ = std::move(f); }
  void close_async(int code, std::string reason) override {
    Out o;
    o.kind = Out::Close;
    o.code = code;
    o.data = std::move(reason);
    // The second counts from this call, so time spent behind earlier messages in the queue is part
    // of it.
    o.deadline = Clock::now() + std::chrono::seconds(1);
    enqueue(std::move(o));
  }
  // After the executor has stopped for good: fail whatever still waits.
  void abandon() {
    // No completion handler will come any more, so the waiting callbacks are called directly from
    // here. Each is moved out of its place first, which keeps it from being called twice.
    open_ = false;
    pong_ = nullptr;
    ping_ = nullptr;
    if (!broken_) broken_ = platform::Error::of(WsClosed(1006, "connection abandoned"));
    if (read_done_) {
      auto d = std::move(read_done_);
      read_done_ = nullptr;
      d(platform::fail(*broken_));
    }
    while (!queue_.empty()) {
      Out o = std::move(queue_.front());
      queue_.pop_front();
      if (o.done) o.done(o.kind == Out::Close ? platform::Status{} : platform::Status(platform::fail(*broken_)));
    }
    // Runs without looking at reading_ or writing_: they may still be true, but nothing is left to
    // clear them.
    run_on_end();
  }

  // ---- WebSocketConnection
  platform::Result<WsMessage> read() override {
    // Waiting here would block the very thread that has to complete the read, so the call fails
    // instead of hanging.
    if (on_io_thread()) return platform::fail("websocket: blocking read on the connection's I/O thread");
    auto p = std::make_shared<std::promise<platform::Result<WsMessage>>>();
    auto f = p->get_future();
    // std::function needs a copyable callable, and a promise can only be moved; hence the
    // shared_ptr around it.
    read_async([p](platform::Result<WsMessage> r) { p->set_value(std::move(r)); });
    return wait(f, [] { return platform::Result<WsMessage>(platform::fail(abandoned())); });
  }
  void read_async(std::function<void(platform::Result<WsMessage>)> done) override {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self, done = std::move(done)]() mutable { self->start_read(std::move(done)); });
  }
  void set_read_deadline(std::optional<Clock::time_point> deadline) override {
    auto self = this->shared_from_this();
    // With no read in progress this only stores the deadline, and start_read() arms the timer
    // later. During a read the timer is moved at once.
    boost::asio::dispatch(ex_, [self, deadline] {
      self->read_deadline_ = deadline;
      self->arm_read_timer();
    });
  }
  void set_read_limit(std::size_t bytes) override {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self, bytes] { self->ws_.read_message_max(read_limit_of(bytes)); });
  }
  void set_pong_handler(std::function<void(std::string_view)> hook) override {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self, hook = std::move(hook)]() mutable { self->pong_ = std::move(hook); });
  }
  void set_ping_handler(std::function<void(std::string_view)> hook) override {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self, hook = std::move(hook)]() mutable { self->ping_ = std::move(hook); });
  }
  platform::Status write(WsMessageType type, std::string data) override {
    if (on_io_thread()) return platform::fail("websocket: blocking write on the connection's I/O thread");
    auto p = std::make_shared<std::promise<platform::Status>>();
    auto f = p->get_future();
    write_async(type, std::move(data), [p](platform::Status s) { p->set_value(std::move(s)); });
    return wait(f, [] { return platform::Status(platform::fail(abandoned())); });
  }
  void write_async(WsMessageType type, std::string data, std::function<void(platform::Status)> done) override {
    Out o;
    o.kind = Out::Message;
    o.type = type;
    o.data = std::move(data);
    o.done = std::move(done);
    enqueue(std::move(o));
  }
  // The deadline travels in the queue entry, so the connection's own write deadline stays as it
  // was for other messages.
  void write_async_until(WsMessageType type, std::string data, Clock::time_point deadline,
                         std::function<void(platform::Status)> done) override {
    Out o;
    o.kind = Out::Message;
    o.type = type;
    o.data = std::move(data);
    o.deadline = deadline;
    o.done = std::move(done);
    enqueue(std::move(o));
  }
  void set_write_deadline(std::optional<Clock::time_point> deadline) override {
    auto self = this->shared_from_this();
    // pump() looks at this value when a message reaches the front, so a change also applies to
    // messages already queued without a deadline of their own.
    boost::asio::dispatch(ex_, [self, deadline] { self->write_deadline_ = deadline; });
  }
  platform::Status ping(std::string payload, Clock::time_point deadline) override {
    if (on_io_thread()) return platform::fail("websocket: blocking ping on the connection's I/O thread");
    auto p = std::make_shared<std::promise<platform::Status>>();
    auto f = p->get_future();
    ping_async(std::move(payload), deadline, [p](platform::Status s) { p->set_value(std::move(s)); });
    return wait(f, [] { return platform::Status(platform::fail(abandoned())); });
  }
  void ping_async(std::string payload, Clock::time_point deadline,
                  std::function<void(platform::Status)> done) override {
    send_control(Out::Ping, std::move(payload), deadline, std::move(done));
  }
  void pong_async(std::string payload, Clock::time_point deadline,
                  std::function<void(platform::Status)> done) override {
    send_control(Out::Pong, std::move(payload), deadline, std::move(done));
  }
  platform::Status close(int code, std::string reason) override {
    // On the I/O thread waiting is impossible, so the close is only queued and success means no
    // more than that.
    if (on_io_thread()) {
      close_async(code, std::move(reason));
      return {};
    }
    auto p = std::make_shared<std::promise<platform::Status>>();
    auto f = p->get_future();
    Out o;
    o.kind = Out::Close;
    o.code = code;
    o.data = std::move(reason);
    o.deadline = Clock::now() + std::chrono::seconds(1);
    o.done = [p](platform::Status s) { p->set_value(std::move(s)); };
    enqueue(std::move(o));
    // If the executor goes away before the close is handled, the connection is over anyway, so
    // that counts as success.
    return wait(f, [] { return platform::Status{}; });
  }
  void end() override {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self] {
      // An earlier cause is kept. Otherwise the read and writes cut off by teardown() report this
      // 1006 rather than the socket's own error.
      if (!self->broken_) self->broken_ = platform::Error::of(WsClosed(1006, "connection ended"));
      self->teardown();
    });
  }
  bool is_open() const override { return open_.load(); }
  const std::string& remote_address() const override { return remote_; }
  const Request& request() const override { return request_; }
  const Params& params() const override { return params_; }
  const std::string& client_ip() const override { return client_ip_; }

 private:
  using Out = WsOutgoing;

  static platform::Error abandoned() { return platform::Error::of(WsClosed(1006, "connection abandoned")); }
  // When the executor is destroyed with the work still queued, the promise goes with it and get()
  // throws a broken-promise future_error. The fallback turns that into an ordinary result, so the
  // waiting thread is released.
  template <class F, class Fallback>
  static auto wait(F& f, Fallback fallback) -> decltype(f.get()) {
    try {
      return f.get();
    } catch (const std::future_error&) {
      return fallback();
    }
  }
  bool on_io_thread() const { return std::this_thread::get_id() == io_thread_; }

  void send_control(Out::Kind kind, std::string payload, Clock::time_point deadline,
                    std::function<void(platform::Status)> done) {
    Out o;
    o.kind = kind;
    o.data = std::move(payload);
    o.deadline = deadline;
    o.done = std::move(done);
    enqueue(std::move(o));
  }

  void run_on_end() {
    // A moved-from std::function has an unspecified state, so on_end_ is cleared explicitly. This
    // happens before the call, so the hook runs once even if it leads back here.
    if (auto f = std::move(on_end_)) {
      on_end_ = nullptr;
      try {
        f();
      } catch (...) {}
    }
  }

  // May run several times for one connection, for example on a time-out and again when the
  // cancelled read completes. Errors of closing a socket already closed are therefore ignored.
  void teardown() {
    open_ = false;
    // Hooks commonly hold the connection itself: drop them so the connection can go.
    pong_ = nullptr;
    ping_ = nullptr;
    boost::system::error_code ignored;
    auto& low = boost::beast::get_lowest_layer(ws_);
    // Layers that wrap a socket, as Beast's tcp_stream does, are closed through socket(); a plain
    // socket is closed directly.
    if constexpr (requires { low.socket(); }) low.socket().close(ignored);
    else low.close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
    // Closing the socket makes outstanding operations complete with an error. The last of them
    // runs the hook, through on_read() or pump().
    if (!reading_ && !writing_) run_on_end();
  }

  void start_read(std::function<void(platform::Result<WsMessage>)> done) {
    if (broken_) return done(platform::fail(*broken_));
    if (reading_) return done(platform::fail("websocket: concurrent read"));
    // A deadline already passed fails the read before it starts, and breaks the connection just as
    // one that passes during a read.
    if (read_deadline_ && *read_deadline_ <= Clock::now()) {
      broken_ = platform::Error::of(WsTimeout{});
      teardown();
      return done(platform::fail(*broken_));
    }
    reading_ = true;
    read_done_ = std::move(done);
    arm_read_timer();
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, boost::asio::bind_executor(
                              ex_, [self](boost::system::error_code ec, std::size_t) { self->on_read(ec); }));
  }

  void on_read(boost::system::error_code ec) {
    // Cleared before done is called, so done can start the next read without being refused as
    // concurrent.
    reading_ = false;
    read_timer_.cancel();
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    if (ec) {
      // A cause set earlier, by end() or a failed write, wins over the aborted read's error. The
      // flag tells stream_error() that the socket was closed by the read timer.
      if (!broken_) broken_ = stream_error(ws_, ec, read_timed_out_);
      teardown();
      if (done) done(platform::fail(*broken_));
      return;
    }
    WsMessage m = take_message(ws_, rbuf_);
    if (done) done(std::move(m));
  }

  void arm_read_timer() {
    if (!reading_ || !read_deadline_) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(*read_deadline_);
    auto self = this->shared_from_this();
    read_timer_.async_wait(boost::asio::bind_executor(ex_, [self](boost::system::error_code ec) {
      // Moving the timer cancels the old wait, which then arrives with an error. A wait that had
      // already expired arrives without one, so the deadline is checked again: if a pong moved it
      // from 300 to 400 ms, a handler running at 301 ms does nothing.
      if (ec || !self->reading_ || !self->read_deadline_ || Clock::now() < *self->read_deadline_) return;
      self->read_timed_out_ = true;
      self->teardown();
    }));
  }

  void enqueue(Out o) {
    auto self = this->shared_from_this();
    boost::asio::dispatch(ex_, [self, o = std::move(o)]() mutable {
      self->queue_.push_back(std::move(o));
      // With a write in progress the entry just waits; on_written() calls pump() when its turn
      // comes.
      if (!self->writing_) self->pump();
    });
  }

  void pump() {
    // On a broken connection the whole queue is answered here without touching the stream.
    while (!queue_.empty() && broken_) {
      Out o = std::move(queue_.front());
      queue_.pop_front();
      // A close of a connection already ended is not an error.
      if (o.done) o.done(o.kind == Out::Close ? platform::Status{} : platform::Status(platform::fail(*broken_)));
    }
    if (queue_.empty()) {
      writing_ = false;
      if (broken_ && !reading_) run_on_end();
      return;
    }
    writing_ = true;
    // async_send() works on the entry in place. It stays at the front until on_written(), and
    // push_back() on a deque does not move existing elements.
    Out& o = queue_.front();
    auto deadline = o.deadline ? o.deadline : write_deadline_;
    if (deadline && *deadline <= Clock::now()) {
      // The entry is still in the queue, so the pump() below fails it together with those behind
      // it. writing_ is already true, which holds back the end hook until the queue is empty.
      write_timed_out_ = true;
      broken_ = platform::Error::of(WsTimeout{});
      teardown();
      return pump();
    }
    auto self = this->shared_from_this();
    current_deadline_ = deadline;
    if (deadline && !write_timer_armed_) arm_write_timer(*deadline);
    async_send(ws_, ex_, o, [self](boost::system::error_code ec) { self->on_written(ec); });
  }

  // One timer serves the whole queue: when it fires before the message being written is due, it waits on
  // for that message's deadline (so a busy queue does not arm a timer per message).
  void arm_write_timer(Clock::time_point at) {
    write_timer_armed_ = true;
    write_timer_.expires_at(at);
    auto self = this->shared_from_this();
    write_timer_.async_wait(boost::asio::bind_executor(ex_, [self](boost::system::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || !self->writing_ || !self->current_deadline_) return;
      // If the timer was armed for 5 s and the current message is due at 8 s, it fires at 5 s and
      // is armed again for 8 s. With no write under way it stops, and pump() arms it when next
      // needed.
      if (Clock::now() < *self->current_deadline_) return self->arm_write_timer(*self->current_deadline_);
      self->write_timed_out_ = true;
      self->teardown();
    }));
  }

  void on_written(boost::system::error_code ec) {
    current_deadline_.reset();
    Out o = std::move(queue_.front());
    queue_.pop_front();
    platform::Status st;
    if (o.kind == Out::Close) {
      // After our close frame the connection is over, whatever the peer answered.
      if (!broken_) broken_ = platform::Error::of(WsClosed(o.code, o.data));
      teardown();
    } else if (ec) {
      if (!broken_) broken_ = stream_error(ws_, ec, write_timed_out_);
      teardown();
      st = platform::fail(*broken_);
    }
    // writing_ is still true here, so a message queued by done joins the queue instead of starting
    // a second write.
    if (o.done) o.done(st);
    pump();
  }

  Stream ws_;
  Executor ex_;
  boost::asio::steady_timer read_timer_;
  boost::asio::steady_timer write_timer_;
  std::string remote_;
  Request request_;
  Params params_;
  std::string client_ip_;
  // Set in the constructor and not changed later, so on_io_thread() can compare it from any
  // thread.
  std::thread::id io_thread_;

  // Everything below is touched on the executor only.
  boost::beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  std::function<void(platform::Result<WsMessage>)> read_done_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool write_timer_armed_ = false;
  std::optional<Clock::time_point> current_deadline_;
  // Empty while the connection works. Once set, new reads and queued messages and pings fail with
  // it.
  std::optional<platform::Error> broken_;
  std::function<void(std::string_view)> pong_;
  std::function<void(std::string_view)> ping_;
  std::function<void()> on_end_;
  // Atomic because is_open() reads it from any thread without going through the executor.
  std::atomic<bool> open_{true};
};

}  // namespace tools::http::detail
