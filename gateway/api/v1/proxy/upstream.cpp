#include "gateway/api/v1/proxy/upstream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Te", "Trailer",
                        "Upgrade", "Content-Length"})
    if (iequals(n, h)) return true;
  return false;
}

}  // namespace

struct UpstreamClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UpstreamSettings s) : settings(s), io(static_cast<int>(s.threads)), work(asio::make_work_guard(io)) {}

  UpstreamSettings settings;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::jthread> threads;
  mutable std::mutex m;
  std::map<std::string, std::vector<std::unique_ptr<beast::tcp_stream>>> idle;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> idle_count{0};

  std::unique_ptr<beast::tcp_stream> take(const std::string& key) {
    std::lock_guard lk(m);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto s = std::move(it->second.back());
    it->second.pop_back();
    idle_count.fetch_sub(1);
    return s;
  }
  void give_back(const std::string& key, std::unique_ptr<beast::tcp_stream> s) {
    std::lock_guard lk(m);
    auto& list = idle[key];
    if (list.size() >= settings.max_idle_per_backend) {
      closed(std::move(s));
      return;
    }
    s->expires_never();
    list.push_back(std::move(s));
    idle_count.fetch_add(1);
  }
  void closed(std::unique_ptr<beast::tcp_stream> s) {
    if (!s) return;
    beast::error_code ec;
    s->socket().shutdown(tcp::socket::shutdown_both, ec);
    s->socket().close(ec);
    open.fetch_sub(1);
  }
};

namespace {

// One exchange: a connection from the pool or a new one, the request, the head, the body in pieces.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<UpstreamClient::Impl> impl, UpstreamRequest req, std::shared_ptr<UpstreamSink> sink)
      : impl_(std::move(impl)),
        req_(std::move(req)),
        sink_(std::move(sink)),
        key_(req_.host + ":" + req_.port),
        strand_(asio::make_strand(impl_->io)),
        resolver_(strand_),
        buf_(impl_->settings.piece_bytes) {}

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    build();
    stream_ = impl_->take(key_);
    if (stream_) {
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
    stream_ = std::make_unique<beast::tcp_stream>(strand_);
    impl_->open.fetch_add(1);
    stream_->expires_after(impl_->settings.connect_timeout);
    resolver_.async_resolve(req_.host, req_.port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->fail(ec, "resolve");
      self->stream_->async_connect(r, [self](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return self->fail(ec2, "connect");
        self->write();
      });
    });
  }

  void write() {
    stream_->expires_after(impl_->settings.idle_timeout);
    bhttp::async_write(*stream_, msg_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->retry_or_fail(ec, "write");
      self->read_head();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    if (req_.method == "HEAD") parser_->skip(true);
    stream_->expires_after(impl_->settings.idle_timeout);
    bhttp::async_read_header(*stream_, flat_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
    head_sent_ = true;
    sink_->on_head(std::move(head));
    if (parser_->is_done()) return finish();
    read_piece();
  }

  void read_piece() {
    auto& body = parser_->get().body();
    body.data = buf_.data();
    body.size = buf_.size();
    stream_->expires_after(impl_->settings.idle_timeout);
    bhttp::async_read(*stream_, flat_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->fail(ec, "read body");
      auto& b = self->parser_->get().body();
      std::size_t got = self->buf_.size() - b.size;
      bool done = self->parser_->is_done();
      if (got == 0) {
        if (done) return self->finish();
        return self->read_piece();
      }
      std::string piece(self->buf_.data(), got);
      self->sink_->on_piece(std::move(piece), [self, done] {
        asio::dispatch(self->strand_, [self, done] {
          if (done) return self->finish();
          self->read_piece();
        });
      });
    });
  }

  void finish() {
    if (keep_alive_ && stream_) {
      impl_->give_back(key_, std::move(stream_));
    } else {
      impl_->closed(std::move(stream_));
    }
    sink_->on_done({}, true);
  }

  // A pooled connection the back end closed meanwhile fails before any answer: try once more on a new one.
  void retry_or_fail(beast::error_code ec, const char* step) {
    if (reused_ && !head_sent_) {
      impl_->closed(std::move(stream_));
      return connect();
    }
    fail(ec, step);
  }

  void fail(beast::error_code ec, const char* step) {
    impl_->closed(std::move(stream_));
    std::string what = ec == beast::error::timeout ? "i/o timeout" : ec.message();
    sink_->on_done(tools::platform::fail(Error(std::string("upstream ") + step + " " + key_ + ": " + what)), head_sent_);
  }

  std::shared_ptr<UpstreamClient::Impl> impl_;
  UpstreamRequest req_;
  std::shared_ptr<UpstreamSink> sink_;
  std::string key_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  std::unique_ptr<beast::tcp_stream> stream_;
  bhttp::request<bhttp::string_body> msg_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  beast::flat_buffer flat_;
  std::vector<char> buf_;
  bool reused_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = false;
};

}  // namespace

UpstreamClient::UpstreamClient(UpstreamSettings s) : impl_(std::make_shared<Impl>(s)) {
  for (unsigned i = 0; i < std::max(1u, s.threads); ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

UpstreamClient::~UpstreamClient() {
  impl_->work.reset();
  {
    std::lock_guard lk(impl_->m);
    for (auto& [k, list] : impl_->idle)
      for (auto& s : list) {
        beast::error_code ec;
        s->socket().close(ec);
      }
    impl_->idle.clear();
  }
  impl_->io.stop();
  impl_->threads.clear();  // joins
}

void UpstreamClient::send(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink) {
  std::make_shared<Exchange>(impl_, std::move(req), std::move(sink))->start();
}

std::size_t UpstreamClient::open_connections() const { return impl_->open.load(); }
std::size_t UpstreamClient::idle_connections() const { return impl_->idle_count.load(); }

}  // namespace gateway::api::v1::proxy
