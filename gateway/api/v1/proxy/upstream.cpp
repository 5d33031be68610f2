#include "gateway/api/v1/proxy/upstream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace

// A pooled connection with its read buffer (kept with it, so a reused connection reads without allocating).
struct PooledConn {
  explicit PooledConn(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
};

// One I/O thread with its own io_context and its own idle connections. A caller thread keeps sending to
// the same lane, so its exchanges reuse that lane's connections.
struct Lane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::mutex m;  // guards idle (a caller may take a connection from its own thread)
  std::map<std::string, std::vector<std::unique_ptr<PooledConn>>> idle;
  std::jthread thread;
};

struct UpstreamClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UpstreamSettings s) : settings(s) {}

  UpstreamSettings settings;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> idle_count{0};

  Lane& lane_for_caller() {
    thread_local const Impl* owner = nullptr;
    thread_local std::size_t index = 0;
    if (owner != this) {
      owner = this;
      index = next.fetch_add(1, std::memory_order_relaxed) % lanes.size();
    }
    return *lanes[index % lanes.size()];  // a new client at an old one's address may see an old index
  }
  std::unique_ptr<PooledConn> take(Lane& lane, const std::string& key) {
    std::lock_guard l(lane.m);
    auto it = lane.idle.find(key);
    if (it == lane.idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    idle_count.fetch_sub(1);
    return c;
  }
  // On the lane's thread.
  void give_back(Lane& lane, const std::string& key, std::unique_ptr<PooledConn> c) {
    std::lock_guard l(lane.m);
    auto& list = lane.idle[key];
    if (list.size() >= settings.max_idle_per_backend || c->buf.size() > 0) {
      closed(std::move(c));  // beyond the bound, or bytes the back end sent past its answer
      return;
    }
    c->stream.expires_never();
    list.push_back(std::move(c));
    idle_count.fetch_add(1);
  }
  void closed(std::unique_ptr<PooledConn> c) {
    if (!c) return;
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
    open.fetch_sub(1);
  }
};

namespace {

// One exchange, all of it on one lane's thread: a connection from the lane's pool or a new one, the
// request, the head, the body in pieces.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<UpstreamClient::Impl> impl, Lane& lane, UpstreamRequest req,
           std::shared_ptr<UpstreamSink> sink)
      : impl_(std::move(impl)),
        lane_(lane),
        req_(std::move(req)),
        sink_(std::move(sink)),
        key_(req_.host + ":" + req_.port) {}

  // Bodies up to this size are written from the calling thread over a pooled connection.
  static constexpr std::size_t kWriteHere = 4096;

  void start() {
    if (req_.body.size() <= kWriteHere) {
      if (auto c = impl_->take(lane_, key_)) return start_here(std::move(c));
    }
    asio::post(lane_.io, [self = shared_from_this()] { self->begin(); });
  }

 private:
  // On the calling thread, with a connection nobody else uses: the request goes out at once without
  // blocking (the socket is non-blocking) and the read of the answer is started from here, so the lane's
  // thread wakes only for the answer. Whatever cannot be finished here goes on on the lane.
  void start_here(std::unique_ptr<PooledConn> c) {
    build();
    conn_ = std::move(c);
    reused_ = true;
    sr_.emplace(msg_);
    beast::error_code ec;
    while (!ec && !sr_->is_done()) bhttp::write_some(conn_->stream.socket(), *sr_, ec);
    if (!ec) return read_head();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      conn_->stream.expires_after(impl_->settings.idle_timeout);
      bhttp::async_write(conn_->stream, *sr_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
        if (wec) return self->retry_or_fail(wec, "write");
        self->read_head();
      });
      return;
    }
    asio::post(lane_.io, [self = shared_from_this(), ec] { self->retry_or_fail(ec, "write"); });
  }

  void begin() {
    build();
    conn_ = impl_->take(lane_, key_);
    if (conn_) {
      reused_ = true;
      write();
      return;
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

  void connect() {
    reused_ = false;
    conn_ = std::make_unique<PooledConn>(lane_.io.get_executor());
    impl_->open.fetch_add(1);
    conn_->stream.expires_after(impl_->settings.connect_timeout);
    resolver_.emplace(lane_.io);
    resolver_->async_resolve(
        req_.host, req_.port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return self->fail(ec, "resolve");
          self->conn_->stream.async_connect(r, [self](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) return self->fail(ec2, "connect");
            beast::error_code nd;
            self->conn_->stream.socket().set_option(tcp::no_delay(true), nd);
            self->conn_->stream.socket().non_blocking(true, nd);  // for the writes of start_here
            self->write();
          });
        });
  }

  void write() {
    conn_->stream.expires_after(impl_->settings.idle_timeout);
    bhttp::async_write(conn_->stream, msg_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->retry_or_fail(ec, "write");
      self->read_head();
    });
  }

  void read_head() {
    // Beast reads at most the buffer's free capacity at a time: give it room for large reads.
    if (conn_->buf.capacity() < impl_->settings.piece_bytes) conn_->buf.reserve(impl_->settings.piece_bytes);
    parser_.emplace();
    parser_->body_limit(boost::none);
    if (req_.method == "HEAD") parser_->skip(true);
    conn_->stream.expires_after(impl_->settings.idle_timeout);
    bhttp::async_read_header(conn_->stream, conn_->buf, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->retry_or_fail(ec, "read");
                               self->on_head();
                             });
  }

  void on_head() {
    auto& h = parser_->get();
    UpstreamHead head;
    head.status = static_cast<int>(h.result_int());
    for (const auto& f : h) {
      std::string name(f.name_string());
      if (framing_or_hop(name)) continue;
      head.headers.add(std::move(name), std::string(f.value()));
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
    conn_->stream.expires_after(impl_->settings.idle_timeout);
    bhttp::async_read(conn_->stream, conn_->buf, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::need_buffer) ec = {};
                        if (ec) return self->fail(ec, "read body");
                        auto& b = self->parser_->get().body();
                        self->filled_ = self->piece_.size() - b.size;
                        bool done = self->parser_->is_done();
                        beast::error_code aec;
                        if (!done && self->filled_ < self->piece_.size() &&
                            (self->conn_->buf.size() > 0 || self->conn_->stream.socket().available(aec) > 0))
                          return self->read_more();
                        if (self->filled_ == 0) {
                          if (done) return self->finish();
                          return self->read_more();
                        }
                        self->piece_.resize(self->filled_);
                        std::string piece = std::move(self->piece_);
                        self->piece_ = std::string();
                        self->sink_->on_piece(std::move(piece), [self, done](bool go_on) {
                          asio::dispatch(self->lane_.io, [self, done, go_on] {
                            if (!go_on) return self->fail(asio::error::operation_aborted, "client gone");
                            if (done) return self->finish();
                            self->read_piece();
                          });
                        });
                      });
  }

  void finish() {
    if (keep_alive_ && conn_) {
      impl_->give_back(lane_, key_, std::move(conn_));
    } else {
      impl_->closed(std::move(conn_));
    }
    sink_->on_done({}, true);
  }

  // A pooled connection the back end closed meanwhile fails before any answer: try once more on a new one.
  void retry_or_fail(beast::error_code ec, const char* step) {
    if (reused_ && !head_sent_) {
      impl_->closed(std::move(conn_));
      return connect();
    }
    fail(ec, step);
  }

  void fail(beast::error_code ec, const char* step) {
    impl_->closed(std::move(conn_));
    std::string what = ec == beast::error::timeout ? "i/o timeout" : ec.message();
    sink_->on_done(tools::platform::fail(Error(std::string("upstream ") + step + " " + key_ + ": " + what)),
                   head_sent_);
  }

  std::shared_ptr<UpstreamClient::Impl> impl_;
  Lane& lane_;
  UpstreamRequest req_;
  std::shared_ptr<UpstreamSink> sink_;
  std::string key_;
  std::optional<tcp::resolver> resolver_;
  std::unique_ptr<PooledConn> conn_;
  bhttp::request<bhttp::string_body> msg_;
  std::optional<bhttp::request_serializer<bhttp::string_body>> sr_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::string piece_;
  std::size_t filled_ = 0;
  bool reused_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = false;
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
  // The threads are gone: the idle connections are this thread's to close.
  for (auto& lane : impl_->lanes) {
    for (auto& [k, list] : lane->idle)
      for (auto& c : list) impl_->closed(std::move(c));
    lane->idle.clear();
  }
  impl_->idle_count = 0;
}

void UpstreamClient::send(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink) {
  auto& lane = impl_->lane_for_caller();
  std::make_shared<Exchange>(impl_, lane, std::move(req), std::move(sink))->start();
}

std::size_t UpstreamClient::open_connections() const { return impl_->open.load(); }
std::size_t UpstreamClient::idle_connections() const { return impl_->idle_count.load(); }

}  // namespace gateway::api::v1::proxy
