#include "common/backend/tools/http-upstream/upstream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/backend/tools/http/io_executor.hpp"
#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::http_upstream {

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

// Names the server for TLS (SNI, for a host name only) and has OpenSSL check the certificate against the
// host name or address while it verifies the chain.
bool expect_peer(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

// A connection with its read buffer (kept with it, so a reused connection reads without allocating); a TLS
// one has its session over the socket.
struct Conn {
  Conn(const asio::any_io_executor& ex, asio::ssl::context* tls) : sock(ex) {
    if (tls) secure.emplace(sock, *tls);
  }
  // Runs f with the stream the exchange reads and writes: the TLS session, or the socket itself.
  template <class F>
  void with_stream(F&& f) {
    if (secure) f(*secure);
    else f(sock);
  }
  tcp::socket sock;
  std::optional<asio::ssl::stream<tcp::socket&>> secure;  // declared after sock: it goes first
  beast::flat_buffer buf;
};

// One client's idle connections on one I/O context, per back end. Locked: a context of the HTTP server may
// be run by more than one thread (blocking compensation). Once the context has shut down (dead) it keeps
// none.
struct Pool {
  Pool(std::shared_ptr<std::atomic<std::size_t>> o, std::shared_ptr<std::atomic<std::size_t>> i)
      : open(std::move(o)), idle_count(std::move(i)) {}
  // Closes every idle connection; dying: for good (the context shuts down, or the client goes).
  void drop(bool dying) {
    std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> gone;
    {
      std::lock_guard l(m);
      if (dying) dead = true;
      gone.swap(idle);
    }
    for (auto& [k, list] : gone) {
      open->fetch_sub(list.size());
      idle_count->fetch_sub(list.size());
    }
  }
  std::unique_ptr<Conn> take(std::string_view key) {
    std::lock_guard l(m);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    idle_count->fetch_sub(1);
    return c;
  }
  // Keeps c unless the pool is full or dead; what is not kept is left to the caller to close.
  bool give_back(const std::string& key, std::unique_ptr<Conn>& c, std::size_t max) {
    std::lock_guard l(m);
    if (dead) return false;
    auto& list = idle[key];
    if (list.size() >= max) return false;
    list.push_back(std::move(c));
    idle_count->fetch_add(1);
    return true;
  }

  std::shared_ptr<std::atomic<std::size_t>> open, idle_count;  // the client's counts
  std::mutex m;
  std::atomic<bool> dead{false};
  std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> idle;
};

// Lives in an I/O context beside its reactor: when the context shuts down (before its reactor does), it
// closes what every client keeps there, so no idle socket outlives its context.
class PoolService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<Pool>& p) {
    std::lock_guard l(m_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    pools_.push_back(p);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard l(m_);
      pools.swap(pools_);
    }
    for (auto& w : pools)
      if (auto p = w.lock()) p->drop(true);
  }
  std::mutex m_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

// An io_context of the client's own, for callers without an executor; one worker of the client's
// "gw-upstream" executor runs it.
struct Lane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
};

struct UpstreamClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UpstreamSettings s) : settings(s) {}

  UpstreamSettings settings;
  const std::uint64_t serial = g_serial.fetch_add(1) + 1;  // tells this client from one made later at its address
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<tools::platform::Executor> lane_runner;  // one worker per lane, each running its io_context
  std::atomic<std::size_t> next{0};
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> idle_count = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex pools_m;
  std::map<const void*, std::shared_ptr<Pool>> pools;  // per I/O context (the lanes' and the HTTP server's)
  // The TLS settings, made at the first TLS exchange (loading the trusted CAs costs milliseconds).
  std::once_flag tls_once;
  std::unique_ptr<asio::ssl::context> tls;
  std::string tls_error;

  // The TLS settings, or null with tls_error set when the trusted CAs cannot be loaded.
  asio::ssl::context* tls_context() {
    std::call_once(tls_once, [this] {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      beast::error_code ec;
      if (settings.ca_file.empty()) ctx->set_default_verify_paths(ec);
      else ctx->load_verify_file(settings.ca_file, ec);
      if (ec) {
        tls_error = settings.ca_file.empty() ? "system CA store: " + ec.message()
                                             : "CA file \"" + settings.ca_file + "\": " + ec.message();
        return;
      }
      ctx->set_verify_mode(asio::ssl::verify_peer);
      tls = std::move(ctx);
    });
    return tls.get();
  }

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
  std::shared_ptr<Pool> pool_for(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    const void* key = &ctx;
    thread_local std::uint64_t owner = 0;
    thread_local const void* cached_key = nullptr;
    thread_local std::weak_ptr<Pool> cached;
    if (owner == serial && cached_key == key)
      if (auto p = cached.lock()) return p;
    std::lock_guard l(pools_m);
    auto& p = pools[key];
    if (!p || p->dead) {  // new, or left by a context that has shut down at the same address
      p = std::make_shared<Pool>(open, idle_count);
      asio::use_service<PoolService>(ctx).add(p);
    }
    owner = serial;
    cached_key = key;
    cached = p;
    return p;
  }
};

namespace {

// One exchange, all of it on one executor (a server connection's strand or a lane; every completion is
// bound to it, also on a pooled socket made for another connection of the same context): a connection from
// that context's pool or a new one, the request, the head, the body in pieces.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<UpstreamClient::Impl> impl, std::shared_ptr<Pool> pool, asio::any_io_executor ex,
           UpstreamRequest req, std::shared_ptr<UpstreamSink> sink)
      : impl_(std::move(impl)),
        pool_(std::move(pool)),
        ex_(std::move(ex)),
        timer_(ex_),
        req_(std::move(req)),
        sink_(std::move(sink)),
        key_((req_.tls ? "https://" : "http://") + req_.host + ":" + req_.port) {}

  ~Exchange() { close(); }

  void start() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  template <class F>
  auto on_ex(F&& f) {
    return asio::bind_executor(ex_, std::forward<F>(f));
  }

  void begin() {
    build();
    if ((conn_ = pool_->take(key_))) {
      reused_ = true;
      return write();
    }
    connect();
  }

  // The request's head, written as one text (the names and values come from a parsed request, so they
  // hold no line breaks; the method and target go as they arrived); the body is sent from where it is.
  // HTTP/1.1 keeps the connection open by default; a body, or a method that has one, gets its length.
  void build() {
    bool v6 = req_.host.find(':') != std::string::npos;
    bool length = body_size() > 0 || req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH";
    std::size_t size = req_.method.size() + req_.target.size() + req_.host.size() + req_.port.size() + 64;
    for (const auto& [name, value] : req_.headers) size += name.size() + value.size() + 4;
    head_.reserve(size);
    head_.append(req_.method).append(" ").append(req_.target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : req_.headers) head_.append(name).append(": ").append(value).append("\r\n");
    head_.append("Host: ").append(v6 ? "[" : "").append(req_.host).append(v6 ? "]" : "");
    if (req_.port != (req_.tls ? "443" : "80")) head_.append(":").append(req_.port);
    head_.append("\r\n");
    if (length) head_.append("Content-Length: ").append(std::to_string(body_size())).append("\r\n");
    head_.append("\r\n");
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
      self->resolver_.reset();
      beast::error_code ignored;
      if (self->conn_) self->conn_->sock.cancel(ignored);
    });
  }
  void bound_again() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    bound(std::max(left, std::chrono::milliseconds(1)));
  }
  void done_waiting() { io_pending_ = false; }

  void connect() {
    reused_ = false;
    asio::ssl::context* tls = nullptr;
    if (req_.tls && !(tls = impl_->tls_context())) return fail_with("upstream tls " + key_ + ": " + impl_->tls_error);
    conn_ = std::make_unique<Conn>(ex_, tls);
    impl_->open->fetch_add(1);
    bound(impl_->settings.connect_timeout);
    beast::error_code ec;
    auto addr = asio::ip::make_address(req_.host, ec);
    if (!ec) return connect_to(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(req_.port))));
    resolver_.emplace(ex_);
    resolver_->async_resolve(req_.host, req_.port,
                             on_ex([self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                               self->resolver_.reset();
                               self->done_waiting();
                               if (self->timed_out_) ec = beast::error::timeout;
                               if (ec) return self->fail(ec, "resolve");
                               self->connect_to(r.begin()->endpoint());
                             }));
  }

  void connect_to(tcp::endpoint ep) {
    io_pending_ = true;
    conn_->sock.async_connect(ep, on_ex([self = shared_from_this()](beast::error_code ec) {
                                self->done_waiting();
                                if (ec) return self->fail(ec, "connect");
                                beast::error_code nd;
                                self->conn_->sock.set_option(tcp::no_delay(true), nd);
                                if (self->conn_->secure) return self->handshake();
                                self->write();
                              }));
  }

  // The TLS handshake, within what is left of the connect bound.
  void handshake() {
    auto& tls = *conn_->secure;
    if (!expect_peer(tls.native_handle(), req_.host))
      return fail_with("upstream tls " + key_ + ": cannot check the certificate against " + req_.host);
    io_pending_ = true;
    tls.async_handshake(asio::ssl::stream_base::client, on_ex([self = shared_from_this()](beast::error_code ec) {
                          self->done_waiting();
                          if (!ec) return self->write();
                          long v = SSL_get_verify_result(self->conn_->secure->native_handle());
                          if (v != X509_V_OK && !self->timed_out_)
                            return self->fail_with("upstream tls " + self->key_ +
                                                   ": certificate verify failed: " + X509_verify_cert_error_string(v));
                          self->fail(ec, "tls handshake");
                        }));
  }

  std::uint64_t body_size() const { return req_.body_file ? req_.body_file->size() : req_.body.size(); }

  // The head and the body go out while the answer's head is awaited: a back end may answer before it has
  // read the body (413 after the header, then it closes), and that answer is what the caller gets. Two
  // operations may then be under way at once (one write, one read); a failure of one waits for the other
  // to end before the exchange fails or is tried again.
  void write() {
    body_sent_ = false;
    body_off_ = 0;
    write_failed_ = false;
    read_failed_ = false;
    bound(impl_->settings.idle_timeout);
    if (body_size() > 0) read_head();
    std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                          req_.body_file ? asio::const_buffer() : asio::buffer(req_.body)};
    write_op_ = true;
    conn_->with_stream([&](auto& s) {
      asio::async_write(
          s, out, on_ex([self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); }));
    });
  }

  void on_written(beast::error_code ec) {
    write_op_ = false;
    if (lingering_ && !read_op_) lingering_.reset();
    // The answer came first: it is being passed on, and the rest of the body is not sent.
    if (ended_ || answered_early_) return;
    if (read_failed_) return retry_or_fail(read_ec_, "read");
    if (ec) {
      if (read_op_) {  // the back end may have answered before it closed: the read tells
        write_failed_ = true;
        write_ec_ = ec;
        return;
      }
      done_waiting();
      return retry_or_fail(ec, "write");
    }
    if (req_.body_file && body_off_ < req_.body_file->size()) return write_file_piece();
    body_sent_ = true;
    bound(impl_->settings.idle_timeout);  // now the wait for the head
    if (!read_op_) read_head();
  }

  // The next piece of a body kept in a file, read at its offset (the file is shared: no seek).
  void write_file_piece() {
    const std::size_t cap = std::max<std::size_t>(impl_->settings.piece_bytes, 16 * 1024);
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, req_.body_file->size() - body_off_));
    if (file_buf_.size() < want) file_buf_.resize_and_overwrite(cap, [](char*, std::size_t n) { return n; });
    ssize_t n;
    do {
      n = ::pread(req_.body_file->fd(), file_buf_.data(), want, static_cast<off_t>(body_off_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      std::string what = "upstream write " + key_ + ": request body file: " +
                         (n < 0 ? std::string(std::strerror(errno)) : std::string("shorter than its size"));
      if (read_op_) {  // ends the read too; it reports this
        file_error_ = std::move(what);
        beast::error_code ignored;
        conn_->sock.cancel(ignored);
        return;
      }
      return fail_with(std::move(what));
    }
    body_off_ += static_cast<std::uint64_t>(n);
    bound(impl_->settings.idle_timeout);
    write_op_ = true;
    conn_->with_stream([&](auto& s) {
      asio::async_write(
          s, asio::buffer(file_buf_.data(), static_cast<std::size_t>(n)),
          on_ex([self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); }));
    });
  }

  void read_head() {
    // Beast reads at most the buffer's free capacity at a time: give it room for large reads.
    auto& buf = conn_->buf;
    if (buf.capacity() < impl_->settings.piece_bytes) buf.reserve(impl_->settings.piece_bytes);
    parser_.emplace();
    parser_->body_limit(boost::none);
    if (req_.method == "HEAD") parser_->skip(true);
    if (!write_op_) bound(impl_->settings.idle_timeout);
    read_op_ = true;
    conn_->with_stream([&](auto& s) {
      bhttp::async_read_header(s, buf, *parser_, on_ex([self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->on_head_read(ec);
                               }));
    });
  }

  void on_head_read(beast::error_code ec) {
    read_op_ = false;
    if (lingering_ && !write_op_) lingering_.reset();
    if (ended_) return;
    if (!file_error_.empty()) return fail_with(std::move(file_error_));
    if (ec) {
      if (write_op_) {  // the write ends too (the connection is done for): it decides
        read_failed_ = true;
        read_ec_ = ec;
        beast::error_code ignored;
        conn_->sock.cancel(ignored);
        return;
      }
      done_waiting();
      if (write_failed_) return retry_or_fail(write_ec_, "write");
      return retry_or_fail(ec, "read");
    }
    // An interim answer (100 Continue to an Expect the caller passed on) is not the answer.
    int status = static_cast<int>(parser_->get().result_int());
    if (status >= 100 && status < 200 && status != 101) return read_head();
    if (!body_sent_) {
      // Answered before the whole body went out: the connection cannot carry another exchange.
      answered_early_ = true;
      if (write_op_) {
        beast::error_code ignored;
        conn_->sock.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
    if (!write_op_) done_waiting();
    on_head();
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
    keep_alive_ = h.keep_alive() && !answered_early_;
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
    conn_->with_stream([&](auto& s) { bhttp::async_read_some(s, conn_->buf, *parser_, on_ex(on_body())); });
  }

  auto on_body() {
    return [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->done_waiting();
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS back end that ends a body delimited by the connection's end without a TLS
      // close: the end of the body as for TCP (the connection is not kept).
      if (ec == asio::ssl::error::stream_truncated && self->parser_->need_eof()) {
        self->keep_alive_ = false;
        ec = {};
        self->parser_->put_eof(ec);
      }
      if (ec) return self->fail(ec, "read body");
      auto& b = self->parser_->get().body();
      self->filled_ = self->piece_.size() - b.size;
      bool done = self->parser_->is_done();
      // More only while new bytes wait on the socket: what is left in the buffer may be
      // the start of what the back end has not sent yet (a chunk's line end, say), and
      // waiting for the rest would hold back what has arrived.
      beast::error_code aec;
      if (!done && self->filled_ < self->piece_.size() && self->conn_->sock.available(aec) > 0)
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
    };
  }

  void end_waits() {
    ended_ = true;
    if (timer_waiting_) timer_.cancel();
  }

  void finish() {
    end_waits();
    // Bytes the back end sent past its answer, or a full pool: the connection is not kept.
    if (keep_alive_ && conn_ && conn_->buf.size() == 0 &&
        pool_->give_back(key_, conn_, impl_->settings.max_idle_per_backend))
      conn_.reset();
    close();
    sink_->on_done({}, true);
  }

  // A pooled connection the back end closed meanwhile fails before any answer: try once more on a new one.
  void retry_or_fail(beast::error_code ec, const char* step) {
    if (reused_ && !head_sent_ && !timed_out_) {
      close();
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

  void fail_with(std::string what) {
    end_waits();
    close();
    sink_->on_done(tools::platform::fail(Error(std::move(what))), head_sent_);
  }

  // Closes the connection this exchange holds (new or from the pool), if any.
  // A connection with an operation still under way (the rest of a body after an early answer) is only
  // cancelled here: it is destroyed once that operation has ended, as a TLS stream must be.
  void close() {
    if (!conn_) return;
    beast::error_code ec;
    conn_->sock.shutdown(tcp::socket::shutdown_both, ec);
    if (write_op_ || read_op_) {
      conn_->sock.cancel(ec);
      lingering_ = std::move(conn_);
    } else {
      conn_->sock.close(ec);
      conn_.reset();
    }
    impl_->open->fetch_sub(1);
  }

  std::shared_ptr<UpstreamClient::Impl> impl_;
  std::shared_ptr<Pool> pool_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  UpstreamRequest req_;
  std::shared_ptr<UpstreamSink> sink_;
  std::string key_;
  std::optional<tcp::resolver> resolver_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Conn> lingering_;  // closed, waiting for its last operation to end
  std::string head_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::string piece_;
  std::size_t filled_ = 0;
  std::string file_buf_;  // a piece of a body kept in a file, on its way out
  std::uint64_t body_off_ = 0;
  std::string file_error_;  // the body's file failed while the head was awaited
  beast::error_code write_ec_, read_ec_;
  std::chrono::steady_clock::time_point deadline_;
  bool reused_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = false;
  bool timer_waiting_ = false;
  bool io_pending_ = false;  // a wait for the back end is under way
  bool timed_out_ = false;
  bool ended_ = false;
  bool write_op_ = false, read_op_ = false;  // a write, a read of the head under way
  bool write_failed_ = false, read_failed_ = false;
  bool body_sent_ = false;
  bool answered_early_ = false;
};

}  // namespace

UpstreamClient::UpstreamClient(UpstreamSettings s) : impl_(std::make_shared<Impl>(s)) {
  const std::size_t n = std::max(1u, s.threads);
  impl_->lane_runner = std::make_unique<tools::platform::Executor>(
      tools::platform::Executor::Options{.name = "gw-upstream", .threads = n, .queue_capacity = n});
  for (std::size_t i = 0; i < n; ++i) {
    auto lane = std::make_unique<Lane>();
    auto queued = impl_->lane_runner->submit([io = &lane->io] { io->run(); });
    if (!queued) throw std::runtime_error("gateway UpstreamClient lane failed: " + queued.error().what());
    impl_->lanes.push_back(std::move(lane));
  }
}

UpstreamClient::~UpstreamClient() {
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  impl_->lane_runner->stop(tools::platform::Executor::StopMode::drain);
  // Every idle connection, on the lanes and on the HTTP server's contexts that are still up.
  std::lock_guard l(impl_->pools_m);
  for (auto& [k, p] : impl_->pools) p->drop(true);
}

void UpstreamClient::send(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink, const tools::http::IoExecutor* on) {
  asio::any_io_executor ex = on && on->executor ? on->executor : impl_->lane_for_caller().io.get_executor();
  auto pool = impl_->pool_for(ex);
  std::make_shared<Exchange>(impl_, std::move(pool), std::move(ex), std::move(req), std::move(sink))->start();
}

std::size_t UpstreamClient::open_connections() const { return impl_->open->load(); }
std::size_t UpstreamClient::idle_connections() const { return impl_->idle_count->load(); }

}  // namespace tools::http_upstream
