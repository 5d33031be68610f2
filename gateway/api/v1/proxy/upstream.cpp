#include "gateway/api/v1/proxy/upstream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/backend/tools/http/io_executor.hpp"
#include "common/backend/tools/http/message/headers.hpp"

namespace gateway::api::v1::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using tools::platform::Error;

namespace {

bool framing_or_hop(std::string_view n) {
  using tools::http::message::iequals;
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Te", "Trailer", "Upgrade",
                        "Content-Length"})
    if (iequals(n, h)) return true;
  return false;
}

std::atomic<std::uint64_t> g_serial{0};

}  // namespace

// An idle connection: its descriptor (belonging to no I/O context) and its read buffer (kept with it, so a
// reused connection reads without allocating).
struct IdleConn {
  int fd = -1;
  tcp protocol = tcp::v4();
  beast::flat_buffer buf;
};

// The idle connections of one I/O context, per back end. Locked: a context of the HTTP server may be run
// by more than one thread (blocking compensation).
struct Pool {
  std::mutex m;
  std::map<std::string, std::vector<IdleConn>, std::less<>> idle;
};

// One thread of the client's own, with its own io_context and pool, for callers without an executor.
struct Lane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  Pool pool;
  std::jthread thread;
};

struct UpstreamClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UpstreamSettings s) : settings(s) {}

  UpstreamSettings settings;
  const std::uint64_t serial = g_serial.fetch_add(1) + 1;  // tells this client from one made later at its address
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> idle_count{0};
  std::mutex pools_m;
  std::map<const void*, std::unique_ptr<Pool>> pools;  // per I/O context of the HTTP server

  Lane& lane_for_caller() {
    thread_local std::uint64_t owner = 0;
    thread_local std::size_t index = 0;
    if (owner != serial) {
      owner = serial;
      index = next.fetch_add(1, std::memory_order_relaxed) % lanes.size();
    }
    return *lanes[index % lanes.size()];
  }
  // The pool of the I/O context behind ex, remembered per thread (a thread runs one context at a time).
  Pool& pool_for(const asio::any_io_executor& ex) {
    const void* key = &asio::query(ex, asio::execution::context);
    thread_local std::uint64_t owner = 0;
    thread_local const void* cached_key = nullptr;
    thread_local Pool* cached = nullptr;
    if (owner == serial && cached_key == key) return *cached;
    std::lock_guard l(pools_m);
    auto& p = pools[key];
    if (!p) p = std::make_unique<Pool>();
    owner = serial;
    cached_key = key;
    cached = p.get();
    return *p;
  }
  std::optional<IdleConn> take(Pool& pool, std::string_view key) {
    std::lock_guard l(pool.m);
    auto it = pool.idle.find(key);
    if (it == pool.idle.end() || it->second.empty()) return std::nullopt;
    IdleConn c = std::move(it->second.back());
    it->second.pop_back();
    idle_count.fetch_sub(1);
    return c;
  }
  // False when the pool is full (the caller closes the connection).
  bool give_back(Pool& pool, const std::string& key, IdleConn& c) {
    std::lock_guard l(pool.m);
    auto& list = pool.idle[key];
    if (list.size() >= settings.max_idle_per_backend) return false;
    list.push_back(std::move(c));
    idle_count.fetch_add(1);
    return true;
  }
  void close_all(Pool& pool) {
    std::lock_guard l(pool.m);
    for (auto& [k, list] : pool.idle)
      for (auto& c : list) {
        ::close(c.fd);
        open.fetch_sub(1);
      }
    pool.idle.clear();
  }
};

namespace {

// One exchange, all of it on one executor (a server connection's strand or a lane): a connection from
// that context's pool or a new one, the request, the head, the body in pieces.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<UpstreamClient::Impl> impl, Pool& pool, asio::any_io_executor ex, UpstreamRequest req,
           std::shared_ptr<UpstreamSink> sink)
      : impl_(std::move(impl)),
        pool_(pool),
        ex_(std::move(ex)),
        sock_(ex_),
        timer_(ex_),
        req_(std::move(req)),
        sink_(std::move(sink)),
        key_(req_.host + ":" + req_.port) {}

  ~Exchange() { close(); }

  void start() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    build();
    if (auto c = impl_->take(pool_, key_)) {
      beast::error_code ec;
      sock_.assign(c->protocol, c->fd, ec);
      if (ec) {
        ::close(c->fd);
        impl_->open.fetch_sub(1);
        return connect();
      }
      protocol_ = c->protocol;
      buf_ = std::move(c->buf);
      opened_ = true;
      reused_ = true;
      return write();
    }
    connect();
  }

  void build() {
    msg_.method_string(req_.method);
    msg_.target(req_.target);
    msg_.version(11);
    for (const auto& [name, value] : req_.headers) msg_.insert(name, value);
    bool v6 = req_.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + req_.host + "]" : req_.host;
    bool default_port = req_.port == "80";
    msg_.set(bhttp::field::host, default_port ? host : host + ":" + req_.port);
    msg_.body() = std::move(req_.body);
    msg_.prepare_payload();
    if (msg_.body().empty() && (req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH"))
      msg_.set(bhttp::field::content_length, "0");
    msg_.keep_alive(true);
  }

  // The bound of the wait for the back end that begins now (the wait for the client to take a piece has
  // none). One timer wait per exchange: when it fires before the latest bound, it waits again for the rest
  // (most waits end long before their bound).
  void bound(std::chrono::milliseconds d) {
    io_pending_ = true;
    deadline_ = std::chrono::steady_clock::now() + d;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);  // a wait pending for a later expiry ends with operation_aborted
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // waited for again, or the exchange ended
      self->timer_waiting_ = false;
      if (self->ended_ || !self->io_pending_) return;  // the next wait arms it again
      if (std::chrono::steady_clock::now() < self->deadline_) return self->bound_again();
      self->timed_out_ = true;
      beast::error_code ignored;
      self->resolver_.reset();
      self->sock_.cancel(ignored);
    });
  }
  void bound_again() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    bound(std::max(left, std::chrono::milliseconds(1)));
  }

  void connect() {
    reused_ = false;
    impl_->open.fetch_add(1);
    opened_ = true;
    bound(impl_->settings.connect_timeout);
    beast::error_code ec;
    auto addr = asio::ip::make_address(req_.host, ec);
    if (!ec) return connect_to(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(req_.port))));
    resolver_.emplace(ex_);
    resolver_->async_resolve(req_.host, req_.port,
                             [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                               self->resolver_.reset();
                               self->io_pending_ = false;
                               if (self->timed_out_) ec = beast::error::timeout;
                               if (ec) return self->fail(ec, "resolve");
                               self->connect_to(r.begin()->endpoint());
                             });
  }

  void connect_to(tcp::endpoint ep) {
    protocol_ = ep.protocol();
    sock_.async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      self->io_pending_ = false;
      if (ec) return self->fail(ec, "connect");
      beast::error_code nd;
      self->sock_.set_option(tcp::no_delay(true), nd);
      self->write();
    });
  }

  void write() {
    bound(impl_->settings.idle_timeout);
    bhttp::async_write(sock_, msg_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->io_pending_ = false;
      if (ec) return self->retry_or_fail(ec, "write");
      self->read_head();
    });
  }

  void read_head() {
    // Beast reads at most the buffer's free capacity at a time: give it room for large reads.
    if (buf_.capacity() < impl_->settings.piece_bytes) buf_.reserve(impl_->settings.piece_bytes);
    parser_.emplace();
    parser_->body_limit(boost::none);
    if (req_.method == "HEAD") parser_->skip(true);
    bound(impl_->settings.idle_timeout);
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->io_pending_ = false;
      if (ec) return self->retry_or_fail(ec, "read");
      self->on_head();
    });
  }

  void on_head() {
    auto& h = parser_->get();
    UpstreamHead head;
    head.status = static_cast<int>(h.result_int());
    for (const auto& f : h) {
      std::string_view name = f.name_string();
      if (framing_or_hop(name)) continue;
      head.headers.add(std::string(name), std::string(f.value()));
    }
    keep_alive_ = h.keep_alive();
    if (auto len = parser_->content_length()) head.content_length = *len;
    head_sent_ = true;
    sink_->on_head(std::move(head));
    if (parser_->is_done()) return finish();
    read_piece();
  }

  void read_piece() {
    // As long as what is left of a declared length, at most a piece; never zeroed (it is read into).
    std::size_t cap = impl_->settings.piece_bytes;
    if (auto left = parser_->content_length_remaining())
      cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(*left, 1)));
    piece_.resize_and_overwrite(cap, [](char*, std::size_t n) { return n; });
    filled_ = 0;
    read_more();
  }

  // Fills the piece while bytes are already waiting, so a fast back end is passed on in large pieces and
  // a slow one (a stream of events) piece by piece as its bytes come.
  void read_more() {
    auto& body = parser_->get().body();
    body.data = piece_.data() + filled_;
    body.size = piece_.size() - filled_;
    bound(impl_->settings.idle_timeout);
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->io_pending_ = false;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->fail(ec, "read body");
      auto& b = self->parser_->get().body();
      self->filled_ = self->piece_.size() - b.size;
      bool done = self->parser_->is_done();
      beast::error_code aec;
      if (!done && self->filled_ < self->piece_.size() && (self->buf_.size() > 0 || self->sock_.available(aec) > 0))
        return self->read_more();
      if (self->filled_ == 0) {
        if (done) return self->finish();
        return self->read_more();
      }
      self->piece_.resize(self->filled_);
      std::string piece = std::move(self->piece_);
      self->piece_ = std::string();
      self->sink_->on_piece(std::move(piece), [self, done](bool go_on) {
        asio::dispatch(self->ex_, [self, done, go_on] {
          if (!go_on) return self->fail(asio::error::operation_aborted, "client gone");
          if (done) return self->finish();
          self->read_piece();
        });
      });
    });
  }

  void end_waits() {
    ended_ = true;
    if (timer_waiting_) timer_.cancel();
  }

  void finish() {
    end_waits();
    // Bytes the back end sent past its answer, or a full pool: the connection is not kept.
    if (keep_alive_ && buf_.size() == 0 && sock_.is_open()) {
      beast::error_code ec;
      IdleConn idle{.fd = sock_.release(ec), .protocol = protocol_, .buf = std::move(buf_)};
      if (!ec) {
        if (!impl_->give_back(pool_, key_, idle)) {
          ::close(idle.fd);
          impl_->open.fetch_sub(1);
        }
        opened_ = false;
      }
    }
    close();
    sink_->on_done({}, true);
  }

  // A pooled connection the back end closed meanwhile fails before any answer: try once more on a new one.
  void retry_or_fail(beast::error_code ec, const char* step) {
    if (reused_ && !head_sent_ && !timed_out_) {
      close();
      buf_.clear();
      return connect();
    }
    fail(ec, step);
  }

  void fail(beast::error_code ec, const char* step) {
    end_waits();
    close();
    std::string what = timed_out_ ? "i/o timeout" : ec.message();
    sink_->on_done(tools::platform::fail(Error(std::string("upstream ") + step + " " + key_ + ": " + what)),
                   head_sent_);
  }

  void close() {
    if (sock_.is_open()) {
      beast::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    if (opened_) {
      impl_->open.fetch_sub(1);
      opened_ = false;
    }
  }

  std::shared_ptr<UpstreamClient::Impl> impl_;
  Pool& pool_;
  asio::any_io_executor ex_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  UpstreamRequest req_;
  std::shared_ptr<UpstreamSink> sink_;
  std::string key_;
  std::optional<tcp::resolver> resolver_;
  tcp protocol_ = tcp::v4();
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> msg_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::string piece_;
  std::size_t filled_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool opened_ = false;  // counted in open (a connection this exchange holds, new or reused)
  bool reused_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = false;
  bool timer_waiting_ = false;
  bool io_pending_ = false;  // a wait for the back end is under way
  bool timed_out_ = false;
  bool ended_ = false;
};

}  // namespace

UpstreamClient::UpstreamClient(UpstreamSettings s) : impl_(std::make_shared<Impl>(s)) {
  for (unsigned i = 0; i < std::max(1u, s.threads); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->thread = std::jthread([io = &lane->io] { io->run(); });
    impl_->lanes.push_back(std::move(lane));
  }
}

UpstreamClient::~UpstreamClient() {
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& lane : impl_->lanes) lane->thread.join();
  for (auto& lane : impl_->lanes) impl_->close_all(lane->pool);
  std::lock_guard l(impl_->pools_m);
  for (auto& [k, p] : impl_->pools) impl_->close_all(*p);
}

void UpstreamClient::send(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink, const tools::http::IoExecutor* on) {
  if (on && on->executor) {
    auto& pool = impl_->pool_for(on->executor);
    return std::make_shared<Exchange>(impl_, pool, on->executor, std::move(req), std::move(sink))->start();
  }
  auto& lane = impl_->lane_for_caller();
  std::make_shared<Exchange>(impl_, lane.pool, lane.io.get_executor(), std::move(req), std::move(sink))->start();
}

std::size_t UpstreamClient::open_connections() const { return impl_->open.load(); }
std::size_t UpstreamClient::idle_connections() const { return impl_->idle_count.load(); }

}  // namespace gateway::api::v1::proxy
