// The HTTP server over Beast: one io_context per I/O thread (each connection lives on one of them), a
// shared watchdog per context for the read/write time-outs, and handlers that may block.
//
// Handlers (compensated mode, the default) run on the I/O thread that read the request. A monitor
// thread watches each context: when every thread running it has been inside a handler for longer than
// blocking_after, it lends the context a spare thread from the handler executor, which runs the context
// (io_context::run_one) and so serves its other connections until a handler returns; then the spare
// goes back to the executor. A context may thus be run by more than one thread at a time, so each
// connection runs on a strand of its own, the acceptor on another, and whatever the context's threads
// share (the connection list, the deadlines the watchdog reads) is locked or atomic. In pool mode every
// handler is handed to the executor instead and each context has exactly one thread.
#include "common/backend/tools/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/optional.hpp>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <pthread.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/backend/tools/http/answer_head.hpp"
#include "common/backend/tools/http/client_ip.hpp"
#include "common/backend/tools/http/io_executor.hpp"
#include "common/backend/tools/http/message/json_depth.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/http/mime.hpp"
#include "common/backend/tools/http/stream_internal.hpp"
#include "common/backend/tools/http/ws_internal.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using platform::fail;
using platform::Status;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kNever = SteadyClock::time_point::max();

// A connection as the watchdog and the shut-down see it. The socket, the stream and closing belong to
// the connection's strand (closers post there); the deadline and the idle flag are read from any thread.
struct SessionState {
  explicit SessionState(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  tcp::socket* sock = nullptr;  // null once the connection's coroutine has ended (on the strand)
  std::atomic<SteadyClock::rep> deadline{SteadyClock::rep(kNever.time_since_epoch().count())};
  std::atomic<bool> idle{false};          // waiting for the next request with nothing read yet
  detail::StreamState* stream = nullptr;  // the request's stream meeting point while one is open

  void set_deadline(SteadyClock::time_point t) {
    deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool past(SteadyClock::time_point now) const {
    return deadline.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }
  // Closes the socket on the connection's strand (from any thread).
  static void close_later(const std::shared_ptr<SessionState>& st) {
    asio::post(st->strand, [st] {
      if (!st->sock) return;
      boost::system::error_code ignored;
      st->sock->close(ignored);
    });
  }
};

// The answer's Date header, formatted once a second per thread.
const std::string& http_date_now() {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != second) {
    second = t;
    text = http_date(std::chrono::system_clock::from_time_t(t));
  }
  return text;
}

// Ends a stream from the connection's side: nothing more can be sent; waiting writers learn it.
void stream_gone(detail::StreamState& s) {
  std::vector<std::function<void(bool)>> ready;
  {
    std::lock_guard l(s.m);
    if (s.gone) return;
    s.gone = true;
    s.pieces.clear();
    s.queued = 0;
    ready.swap(s.ready);
  }
  s.room.notify_all();
  for (auto& r : ready) {
    try {
      r(false);
    } catch (...) {}
  }
}

struct Worker {
  // One thread runs the context (hint 1) unless spares may join it.
  explicit Worker(bool shared) : ioc(shared ? BOOST_ASIO_CONCURRENCY_HINT_SAFE : 1), shared(shared) {}
  std::mutex sessions_m;
  std::list<std::shared_ptr<SessionState>> sessions;  // declared before the io_context: frames unlink on destruction
  asio::io_context ioc;
  const bool shared;
  asio::steady_timer tick{ioc};
  std::jthread thread;
  // Blocking compensation. free: threads running the context and not inside a handler (a spare is
  // counted from when it is lent); entries: handlers begun, so the monitor tells a long one from a run
  // of short ones; spares: spare threads lent to this context and not yet gone.
  alignas(64) std::atomic<int> free{1};
  std::atomic<std::uint64_t> entries{0};
  std::atomic<int> spares{0};
  // A new connection's executor: a strand when spares may run the context beside its thread.
  asio::any_io_executor connection_executor() {
    if (shared) return asio::make_strand(ioc);
    return ioc.get_executor();
  }
  // Wake-ups from handler threads for connections of this I/O thread, run in batches: a busy server
  // posts (and wakes the thread) once for many of them instead of once each.
  std::mutex inbox_m;
  std::vector<std::move_only_function<void()>> inbox;
  bool inbox_posted = false;
  void deliver(std::move_only_function<void()> fn) {
    {
      std::lock_guard l(inbox_m);
      inbox.push_back(std::move(fn));
      if (inbox_posted) return;
      inbox_posted = true;
    }
    asio::post(ioc, [this] { drain_inbox(); });
  }
  void drain_inbox() {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard l(inbox_m);
      batch.swap(inbox);
      inbox_posted = false;
    }
    for (auto& f : batch) f();
  }
  const std::string& http_date_now() { return tools::http::http_date_now(); }
};

using detail::valid_header_name;

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// A request body in memory up to a threshold, then in an unlinked temporary file; JSON bodies have their
// nesting counted as the bytes arrive.
struct SpillBody {
  struct value_type {
    std::string mem;
    std::shared_ptr<BodyFile> file;
    std::size_t threshold = std::size_t(1) << 20;
    const std::filesystem::path* dir = nullptr;
    std::size_t json_depth = message::kMaxJsonDepth;
    std::optional<message::JsonDepth> json;
    bool too_deep = false;
    bool spill_failed = false;
  };

  class reader {
   public:
    // Made with the parser, before the header is read: the header is looked at in init().
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& v) : h_(h), v_(v) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length && *length <= v_.threshold) v_.mem.reserve(static_cast<std::size_t>(*length));
      std::string_view ct = h_[bhttp::field::content_type];
      ct = ct.substr(0, ct.find(';'));
      while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
      auto slash = ct.find('/');
      std::string_view sub = slash == std::string_view::npos ? std::string_view() : ct.substr(slash + 1);
      if (message::iequals(ct, "application/json") ||
          (sub.size() >= 5 && message::iequals(sub.substr(sub.size() - 5), "+json"))) {
        v_.json.emplace(v_.json_depth);
      }
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (v_.json) {
          v_.json->feed(piece);
          if (v_.json->exceeded()) {
            v_.too_deep = true;
            ec = bhttp::error::bad_value;
            return total;
          }
        }
        if (!v_.file && v_.mem.size() + piece.size() > v_.threshold && !spill()) {
          ec = bhttp::error::bad_value;
          return total;
        }
        if (v_.file) {
          if (!write_all(piece)) {
            v_.spill_failed = true;
            ec = bhttp::error::bad_value;
            return total;
          }
          v_.file->set_size(v_.file->size() + piece.size());
        } else {
          v_.mem.append(piece);
        }
        total += piece.size();
      }
      return total;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    bool spill() {
      std::filesystem::path dir = v_.dir && !v_.dir->empty() ? *v_.dir : std::filesystem::temp_directory_path();
      int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) {
        std::string tmpl = (dir / "kv-http-body-XXXXXX").string();
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(tmpl.c_str());
      }
      if (fd < 0) {
        v_.spill_failed = true;
        return false;
      }
      v_.file = std::make_shared<BodyFile>(fd);
      if (!write_all(v_.mem)) {
        v_.spill_failed = true;
        return false;
      }
      v_.file->set_size(v_.mem.size());
      std::string().swap(v_.mem);
      return true;
    }
    bool write_all(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::write(v_.file->fd(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    const bhttp::fields& h_;
    value_type& v_;
  };
};

using BeastRequest = bhttp::request<SpillBody>;

// Tokens of a comma-separated header list, over every field of that name.
std::vector<std::string_view> header_tokens(const BeastRequest& m, bhttp::field f) {
  std::vector<std::string_view> out;
  for (auto it = m.find(f); it != m.end() && it->name() == f; ++it) {
    std::string_view v = it->value();
    std::size_t i = 0;
    while (i <= v.size()) {
      std::size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view t = v.substr(i, j - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.push_back(t);
      i = j + 1;
    }
  }
  return out;
}

// A request whose framing or Host is not sound (request smuggling, RFC 9112): refused with 400.
bool bad_framing(const BeastRequest& m) {
  std::size_t hosts = m.count(bhttp::field::host);
  if (hosts > 1 || (m.version() >= 11 && hosts == 0)) return true;
  if (m.count(bhttp::field::transfer_encoding) > 0) {
    if (m.count(bhttp::field::content_length) > 0) return true;
    auto codings = header_tokens(m, bhttp::field::transfer_encoding);
    // Only a lone "chunked" is served: any other coding last makes the length unknowable, and codings
    // before it are not decoded here.
    if (codings.size() != 1 || !message::iequals(codings.front(), "chunked")) return true;
  }
  return false;
}

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(Engine& e, ServerSettings s) : engine(e), settings(std::move(s)) {}
  ~Core() = default;  // shutdown() has joined every thread (the Server calls it)

  Engine& engine;
  ServerSettings settings;
  TrustedProxies proxies;
  platform::Ctx base;
  std::stop_source stop_source;

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> active{0};
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;

  std::mutex ws_m;
  std::map<detail::WsConnection*, std::weak_ptr<detail::WsConnection>> websockets;
  std::size_t ws_threads = 0;  // connections not yet ended
  // Threads of blocking WebSocket handlers (joined when done, and at shut-down).
  struct HandlerThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<HandlerThread> ws_handler_threads;

  // Handlers that may block (pool mode), or the spare threads lent to blocked contexts (compensated);
  // absent with handler_threads 0.
  std::unique_ptr<platform::Executor> pool;
  bool compensated = false;
  std::vector<std::unique_ptr<Worker>> workers;
  // The monitor of blocking compensation.
  std::jthread monitor;
  std::mutex monitor_m;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;
  std::atomic<int> spares{0};
  std::atomic<std::uint64_t> spares_lent{0};
  std::atomic<std::uint64_t> spares_refused{0};
  std::mutex spares_m;
  std::condition_variable spares_cv;
  std::condition_variable ws_cv;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string host;
  std::atomic<std::size_t> next_worker{0};
  std::size_t cap = 0;
  std::chrono::milliseconds tick_every{250};

  // Joins the threads that could not be joined where they were stopped (a handler that shuts its own
  // server down runs on one of them). Made at the first such stop; ending the core (last, so first of
  // its members) joins them.
  std::mutex joiner_m;
  std::unique_ptr<platform::Executor> joiner;
  void join_later(std::jthread th) {
    std::lock_guard l(joiner_m);
    if (!joiner)
      joiner = std::make_unique<platform::Executor>(
          platform::Executor::Options{.name = "http-join", .threads = 1, .queue_capacity = 1024});
    (void)joiner->submit([th = std::move(th)]() mutable { th.join(); });
  }

  void log(std::string_view s) {
    if (settings.error_log) {
      try {
        settings.error_log(s);
      } catch (...) {}
    }
  }

  void request_started() { active.fetch_add(1); }
  void request_finished() {
    if (active.fetch_sub(1) == 1) {
      std::lock_guard l(m);
      cv.notify_all();
    }
  }

  void arm_tick(Worker* w) {
    w->tick.expires_after(tick_every);
    w->tick.async_wait([this, w](boost::system::error_code ec) {
      if (ec) return;
      scan(w);
      arm_tick(w);
    });
  }
  void scan(Worker* w) {
    auto now = SteadyClock::now();
    bool closing = stopping.load();
    std::lock_guard l(w->sessions_m);
    for (const auto& s : w->sessions) {
      if (s->past(now) || (closing && s->idle.load())) SessionState::close_later(s);
    }
  }

  // The monitor: every blocking_after (backing off to twenty times that while no handler runs anywhere)
  // it looks at each context; one whose threads are all inside handlers, with no handler begun since
  // the last look, gets a spare thread.
  void monitor_loop() {
    pthread_setname_np(pthread_self(), "http-monitor");
    const auto every = std::max<std::chrono::microseconds>(settings.blocking_after, std::chrono::microseconds(50));
    auto interval = every;
    std::vector<std::uint64_t> seen_entries(workers.size(), 0);
    std::vector<char> seen_stalled(workers.size(), 0);
    std::unique_lock l(monitor_m);
    while (!monitor_stop) {
      monitor_cv.wait_for(l, interval, [&] { return monitor_stop; });
      if (monitor_stop) break;
      bool busy = false;
      for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker* w = workers[i].get();
        std::uint64_t e = w->entries.load(std::memory_order_acquire);
        bool stalled = w->free.load(std::memory_order_acquire) <= 0;
        if (stalled || e != seen_entries[i]) busy = true;
        if (stalled && seen_stalled[i] && e == seen_entries[i]) {
          lend_spare(w);
          stalled = false;
        }
        seen_entries[i] = e;
        seen_stalled[i] = stalled;
      }
      interval = busy ? every : std::min(interval * 2, every * 20);
    }
  }

  // Lends w a thread of the handler executor, within the executor's bound.
  void lend_spare(Worker* w) {
    if (spares.fetch_add(1) >= static_cast<int>(settings.handler_threads)) {
      spares.fetch_sub(1);
      spares_refused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    w->spares.fetch_add(1);
    w->free.fetch_add(1);  // counted now, so the monitor's next look does not lend a second one for it
    bool ok = pool->try_submit([this, w] { run_spare(w); });
    if (!ok) {
      w->free.fetch_sub(1);
      spare_gone(w);
      spares_refused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    spares_lent.fetch_add(1, std::memory_order_relaxed);
  }

  // A spare thread runs w's context until another of its threads is free again (or the context stops).
  void run_spare(Worker* w) {
    detail::mark_io_thread(true);
    for (;;) {
      if (w->ioc.stopped()) {
        w->free.fetch_sub(1);
        break;
      }
      w->ioc.run_one_for(std::chrono::milliseconds(2));
      // Leave only while another thread of the context stays free, so two spares never both go.
      int f = w->free.load(std::memory_order_acquire);
      bool leave = false;
      while (f > 1 && !(leave = w->free.compare_exchange_weak(f, f - 1, std::memory_order_acq_rel))) {}
      if (leave) {
        // What this thread queued last sits in the context's queue with no thread woken for it; the post
        // wakes one (from its poll or its wait), so nothing waits for the next socket event.
        asio::post(w->ioc, [] {});
        break;
      }
    }
    detail::mark_io_thread(false);
    spare_gone(w);
  }
  void spare_gone(Worker* w) {
    w->spares.fetch_sub(1);
    spares.fetch_sub(1);
    std::lock_guard l(spares_m);
    spares_cv.notify_all();
  }

  // Brackets a handler running on a context's thread (compensated mode). The handler may block: the
  // thread is no I/O thread for the stream's blocking writes meanwhile.
  struct InHandler {
    Worker* w;
    bool was_io;
    explicit InHandler(Worker* worker) : w(worker), was_io(detail::on_io_thread()) {
      w->entries.fetch_add(1, std::memory_order_release);
      w->free.fetch_sub(1, std::memory_order_acq_rel);
      detail::mark_io_thread(false);
    }
    ~InHandler() {
      detail::mark_io_thread(was_io);
      w->free.fetch_add(1, std::memory_order_acq_rel);
    }
  };

  void start_accept() {
    Worker* w = workers[next_worker++ % workers.size()].get();
    acceptor->async_accept(w->connection_executor(), [this, w](boost::system::error_code ec, tcp::socket sock) {
      if (stopping || !acceptor->is_open()) return;
      if (!ec) {
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        if (connections.fetch_add(1) >= cap) {
          // At the cap: make room by closing the oldest connection of that thread that still waits for its
          // request; when there is none, the new connection is closed at once.
          asio::post(w->ioc, [this, w, sock = std::move(sock)]() mutable {
            std::unique_lock l(w->sessions_m);
            for (auto it = w->sessions.rbegin(); it != w->sessions.rend(); ++it) {
              bool was_idle = true;
              // closing: not to be chosen again before its coroutine ends
              if ((*it)->idle.compare_exchange_strong(was_idle, false)) {
                SessionState::close_later(*it);
                l.unlock();
                auto ex = sock.get_executor();
                asio::co_spawn(ex, guarded_session(w, std::move(sock)), asio::detached);
                return;
              }
            }
            l.unlock();
            boost::system::error_code ignored;
            sock.close(ignored);
            connections.fetch_sub(1);
          });
        } else {
          auto ex = sock.get_executor();
          asio::co_spawn(ex, guarded_session(w, std::move(sock)), asio::detached);
        }
      } else if (ec != asio::error::operation_aborted) {
        log(fmt::format("http: accept failed: {}", ec.message()));
        // Out of descriptors or another passing trouble: give the system a moment before retrying.
        auto t = std::make_shared<asio::steady_timer>(acceptor->get_executor());
        t->expires_after(std::chrono::milliseconds(50));
        t->async_wait([this, t](boost::system::error_code) {
          if (!stopping) start_accept();
        });
        return;
      }
      start_accept();
    });
  }

  // Waits on the connection's I/O thread (w's) until the stream meeting point has news.
  static asio::awaitable<void> wait_news(Worker* w, detail::StreamState& s) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [w, &s](auto handler) {
          std::unique_lock l(s.m);
          if (s.signalled || s.gone) {
            s.signalled = false;
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          // The connection resumes on its own executor (its strand, when the context is shared).
          if (w->shared) {
            s.resume = [h = std::move(handler)]() mutable { asio::dispatch(std::move(h)); };
          } else {
            s.resume = [w, h = std::move(handler)]() mutable {
              w->deliver([h = std::move(h)]() mutable { asio::dispatch(std::move(h)); });
            };
          }
        },
        asio::use_awaitable);
  }

  // Runs the request's chain: inline on this I/O thread for routes marked so (or without a pool), else
  // on the handler pool while this connection waits (and writes a stream the handler started).
  asio::awaitable<void> run_handler(Worker* w, Context& c, RouteMatch m,
                                    const std::shared_ptr<detail::StreamState>& s) {
    if (m.run_inline || settings.handler_threads == 0) {
      serve_guarded(c, std::move(m));
      co_return;
    }
    c.set_stream_state(s);
    if (compensated) {
      // On this context, outside the connection's strand (so the connection can write a stream the
      // handler is still producing), after the connection has begun to wait. Deferred: the thread that
      // read the request runs it next, with no wake-up.
      asio::defer(w->ioc, [this, w, &c, m = std::move(m), s]() mutable {
        {
          InHandler in(w);
          serve_guarded(c, std::move(m));
        }
        {
          std::lock_guard l(s->m);
          s->handler_done = true;
        }
        s->signal();
      });
      for (;;) {
        co_await wait_news(w, *s);
        std::lock_guard l(s->m);
        if (s->handler_done || s->taken) break;
      }
      co_return;
    }
    // The task (not the coroutine frame) keeps the core alive while it runs. Never wait for room here
    // (this is an I/O thread): a full queue is answered 503 at once.
    bool queued = pool->try_submit([self = shared_from_this(), &c, m = std::move(m), s]() mutable {
      self->serve_guarded(c, std::move(m));
      {
        std::lock_guard l(s->m);
        s->handler_done = true;
      }
      s->signal();
    });
    if (!queued) {
      c.text(503, "503 Service Unavailable");
      co_return;
    }
    for (;;) {
      co_await wait_news(w, *s);
      std::lock_guard l(s->m);
      if (s->handler_done || s->taken) break;
    }
  }

  static bool handler_done(detail::StreamState& s) {
    std::lock_guard l(s.m);
    return s.handler_done;
  }

  void serve_guarded(Context& c, RouteMatch m) {
    try {
      engine.run(c, std::move(m));
    } catch (const std::exception& e) {
      log(fmt::format("http: handler of {} {} failed: {}", c.method(), c.path(), e.what()));
      last_resort(c);
    } catch (...) {
      log(fmt::format("http: handler of {} {} failed", c.method(), c.path()));
      last_resort(c);
    }
  }
  static void last_resort(Context& c) {
    c.response().body.clear();
    c.response().file.reset();
    c.text(500, "Internal Server Error");
    c.websocket_handler() = nullptr;
  }

  // A request target in origin form (an absolute-form target loses its scheme and authority).
  static std::string_view origin_form(std::string_view t) {
    if (t.starts_with("http://") || t.starts_with("https://")) {
      auto p = t.find('/', t.find("://") + 3);
      t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
    }
    return t;
  }

  // The largest body the request's route reads: its own limit within the server's (0: none).
  std::size_t body_limit_for(const BeastRequest& m) const {
    std::string_view raw = origin_form(m.target());
    raw = raw.substr(0, raw.find('?'));
    auto path = message::percent_decode(raw, false);
    std::size_t route = engine.body_limit_of(m.method_string(), path ? std::string_view(*path) : raw);
    if (route == 0) return settings.max_body_bytes;
    return settings.max_body_bytes == 0 ? route : std::min(route, settings.max_body_bytes);
  }

  Request make_request(BeastRequest& m, const std::string& remote, bool keep_body_in_message) {
    Request r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    std::string_view t = origin_form(r.target);
    auto q = t.find('?');
    r.raw_path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
    for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.host = std::string(m[bhttp::field::host]);
    r.version = static_cast<int>(m.version());
    r.keep_alive = m.keep_alive();
    if (!keep_body_in_message) {
      r.body = std::move(m.body().mem);
      r.body_file = std::move(m.body().file);
    }
    r.remote_address = remote;
    return r;
  }

  enum class ReadEnd { ok, closed, header_too_large, body_too_large, bad_request, too_deep, server_error, gate };

  // Whether the request's route has steps to run before its body is read.
  bool gated(const BeastRequest& m) const {
    std::string_view raw = origin_form(m.target());
    raw = raw.substr(0, raw.find('?'));
    auto path = message::percent_decode(raw, false);
    return engine.has_gate(m.method_string(), path ? std::string_view(*path) : raw);
  }

  // Reads one request into the parser. Bytes are fed to the parser here (not by Beast's read) so that
  // whatever the parser throws (a header field too long for its storage) becomes an answer. Deadlines:
  // an idle kept-alive connection waits idle_timeout, a request header must arrive within header_timeout
  // of its first byte (of the connection's start for a new one), the whole request within read_timeout.
  // The parser stops after the header (it is not eager until then), so the route's body limit is set
  // before any of the body is taken: limit is what holds for the request. A route with steps to run
  // before its body is read ends the read there (ReadEnd::gate); once they pass, the read resumes
  // (resume: the header is in) and the body follows, 100 Continue first where the client waits for it.
  asio::awaitable<ReadEnd> read_request(tcp::socket& sock, beast::flat_buffer& buf,
                                        bhttp::request_parser<SpillBody>& parser, SessionState& st, bool kept_alive,
                                        std::size_t& limit, bool resume = false) {
    auto now = SteadyClock::now();
    bool started = buf.size() > 0 || !kept_alive || resume;
    auto request_start = now;
    st.idle = buf.size() == 0 && !resume;
    st.set_deadline(now + (started ? std::min(settings.header_timeout, settings.read_timeout) : settings.idle_timeout));
    bool header_done = resume;
    if (resume) {
      st.set_deadline(request_start + settings.read_timeout);
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [wec, wn] = co_await bhttp::async_write(sock, cont, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return ReadEnd::closed;
      }
    }
    for (;;) {
      if (buf.size() > 0) {
        if (!started) {
          started = true;
          request_start = SteadyClock::now();
          st.set_deadline(request_start + std::min(settings.header_timeout, settings.read_timeout));
        }
        st.idle = false;
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
          used = parser.put(buf.data(), ec);
        } catch (const std::length_error&) {
          co_return header_done ? ReadEnd::bad_request : ReadEnd::header_too_large;
        } catch (...) {
          co_return ReadEnd::bad_request;
        }
        buf.consume(used);
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::header_limit) co_return ReadEnd::header_too_large;
          if (ec == bhttp::error::body_limit) co_return ReadEnd::body_too_large;
          const auto& body = parser.get().body();
          if (body.too_deep) co_return ReadEnd::too_deep;
          if (body.spill_failed) co_return ReadEnd::server_error;
          co_return ReadEnd::bad_request;
        }
        if (!header_done && parser.is_header_done()) {
          header_done = true;
          if (bad_framing(parser.get())) co_return ReadEnd::bad_request;
          if (!parser.is_done()) {
            limit = body_limit_for(parser.get());
            if (limit == 0) {
              parser.body_limit(boost::optional<std::uint64_t>());
            } else {
              auto length = parser.content_length();
              if (length && *length > limit) co_return ReadEnd::body_too_large;
              parser.body_limit(static_cast<std::uint64_t>(limit));
            }
          }
          parser.eager(true);
          st.set_deadline(request_start + settings.read_timeout);
          if (!parser.is_done() && gated(parser.get())) co_return ReadEnd::gate;
          if (!parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
            auto [wec, wn] = co_await bhttp::async_write(sock, cont, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return ReadEnd::closed;
          }
        }
        if (parser.is_done()) co_return ReadEnd::ok;
        if (!ec && used > 0 && buf.size() > 0) continue;
      }
      auto [rec, n] = co_await sock.async_read_some(buf.prepare(65536), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return ReadEnd::closed;  // the peer left (or the watchdog closed it), mid-request or not
      buf.commit(n);
    }
  }

  // A short answer written while refusing a request; the connection closes afterwards.
  asio::awaitable<void> refuse(tcp::socket& sock, SessionState& st, Worker* w, int status, std::string body,
                               std::string content_type, Headers extra = {}) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::date, w->http_date_now());
    res.set(bhttp::field::content_type, content_type);
    for (const auto& [k, v] : extra) res.insert(k, v);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    st.set_deadline(SteadyClock::now() + settings.write_timeout);
    co_await bhttp::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Drain what the client still sends for a moment, so it reads the answer instead of a reset.
    st.set_deadline(SteadyClock::now() + std::chrono::milliseconds(500));
    std::array<char, 16384> sink;
    for (std::size_t total = 0; total < (std::size_t(4) << 20);) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      total += n;
    }
    st.set_deadline(kNever);
  }

  // Nothing thrown inside a connection may reach the I/O thread.
  asio::awaitable<void> guarded_session(Worker* w, tcp::socket sock) {
    try {
      co_await session(w, std::move(sock));
    } catch (const std::exception& e) {
      log(fmt::format("http: connection failed: {}", e.what()));
    } catch (...) {
      log("http: connection failed");
    }
  }

  asio::awaitable<void> session(Worker* w, tcp::socket sock) {
    auto shared_st = std::make_shared<SessionState>(sock.get_executor());
    SessionState& st = *shared_st;
    st.sock = &sock;
    std::list<std::shared_ptr<SessionState>>::iterator it;
    {
      std::lock_guard l(w->sessions_m);
      w->sessions.push_front(shared_st);
      it = w->sessions.begin();
    }
    struct Unlink {
      Core* core;
      Worker* w;
      std::list<std::shared_ptr<SessionState>>::iterator it;
      ~Unlink() {
        (*it)->sock = nullptr;  // on the connection's strand: closers posted later find nothing to close
        {
          std::lock_guard l(w->sessions_m);
          w->sessions.erase(it);
        }
        core->connections.fetch_sub(1);
      }
    } unlink{this, w, it};

    boost::system::error_code ec;
    std::string remote;
    if (auto ep = sock.remote_endpoint(ec); !ec) remote = endpoint_text(ep);
    std::string peer_ip(host_of(remote));
    beast::flat_buffer buf;
    std::string head_text;                              // the head of the answer being written (plain_head)
    const IoExecutor io_executor{sock.get_executor()};  // the connection's strand, handed to its handlers

    for (bool kept_alive = false;; kept_alive = true) {
      if (stopping) break;
      bhttp::request_parser<SpillBody> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_header_bytes, UINT32_MAX)));
      if (settings.max_body_bytes == 0) parser.body_limit(boost::optional<std::uint64_t>());
      else parser.body_limit(static_cast<std::uint64_t>(settings.max_body_bytes));
      parser.eager(false);  // until the header is in (see read_request)
      auto& spill = parser.get().body();
      spill.threshold = settings.body_memory_bytes;
      spill.dir = &settings.body_spill_dir;
      spill.json_depth = settings.max_json_depth;
      std::size_t body_limit = settings.max_body_bytes;
      ReadEnd end = co_await read_request(sock, buf, parser, st, kept_alive, body_limit);
      st.set_deadline(kNever);
      st.idle = false;
      if (end == ReadEnd::gate) {
        // The route's checks on the header alone: an answer ends the request unread.
        st.set_deadline(kNever);
        auto refused = co_await run_gate(w, parser.get(), remote, peer_ip, io_executor, body_limit);
        if (refused) {
          co_await refuse(sock, st, w, refused->status, std::move(refused->body),
                          std::string(refused->headers.has("Content-Type") ? refused->headers.get("Content-Type")
                                                                           : "text/plain; charset=utf-8"),
                          gate_headers(refused->headers));
          break;
        }
        end = co_await read_request(sock, buf, parser, st, kept_alive, body_limit, true);
        st.set_deadline(kNever);
      }
      if (end == ReadEnd::closed) break;
      if (end == ReadEnd::header_too_large) {
        co_await refuse(sock, st, w, 431, "431 Request Header Fields Too Large", "text/plain; charset=utf-8");
        break;
      }
      if (end == ReadEnd::body_too_large) {
        co_await too_large(sock, st, w, parser.get(), remote, peer_ip, body_limit);
        break;
      }
      if (end == ReadEnd::too_deep) {
        co_await refuse(sock, st, w, 400,
                        fmt::format("400 Bad Request: JSON nested deeper than {} levels", settings.max_json_depth),
                        "text/plain; charset=utf-8");
        break;
      }
      if (end == ReadEnd::server_error) {
        log("http: could not keep a request body in a temporary file");
        co_await refuse(sock, st, w, 500, "500 Internal Server Error", "text/plain; charset=utf-8");
        break;
      }
      if (end != ReadEnd::ok) {
        co_await refuse(sock, st, w, 400, "400 Bad Request", "text/plain; charset=utf-8");
        break;
      }

      auto msg = parser.release();
      const bool upgrade = beast::websocket::is_upgrade(msg);
      Request req = make_request(msg, remote, false);
      auto decoded = message::percent_decode(req.raw_path, false);
      if (!decoded || req.raw_path.empty() || req.raw_path.front() != '/') {
        co_await refuse(sock, st, w, 400, "400 Bad Request", "text/plain; charset=utf-8");
        break;
      }
      req.path = std::move(*decoded);

      request_started();
      struct Finish {
        Core* c;
        ~Finish() { c->request_finished(); }
      } finish{this};

      Response res;
      Context c(req, res, base);
      c.set_client_ip(proxies.client_ip(peer_ip, req.headers));
      c.set_executor(&io_executor);
      c.set_body_limit(body_limit);
      c.set_stream_window(settings.stream_window_bytes);
      RouteMatch m = engine.match(req);
      std::shared_ptr<detail::StreamState> pooled;
      if (!m.run_inline && settings.handler_threads != 0) {
        pooled = std::make_shared<detail::StreamState>(settings.stream_window_bytes);
      }
      co_await run_handler(w, c, std::move(m), pooled);

      if (c.streamed()) {
        auto s = c.stream_state();
        bool keep = settings.keep_alive && req.keep_alive && !stopping;
        st.stream = s.get();
        bool ok = co_await pump_stream(sock, st, w, req, *s, keep);
        st.stream = nullptr;
        stream_gone(*s);
        // A handler that streamed from the pool may still be running: its context stays until it returns.
        while (pooled && !handler_done(*pooled)) co_await wait_news(w, *pooled);
        if (!ok || !keep || stopping) {
          boost::system::error_code ignored;
          if (ok) sock.shutdown(tcp::socket::shutdown_send, ignored);
          else sock.close(ignored);
          break;
        }
        continue;
      }

      if (upgrade && res.status == 101 && c.websocket_handler()) {
        start_websocket(std::move(sock), std::move(msg), std::move(req), c);
        co_return;
      }
      if (res.status == 101) res.status = 500;  // an upgrade that cannot happen

      bool keep = settings.keep_alive && req.keep_alive && !stopping;
      if (message::iequals(res.headers.get("Connection"), "close")) keep = false;
      st.set_deadline(SteadyClock::now() + settings.write_timeout);
      bool ok = false;
      if (plain_head(head_text, w, req, res, keep)) {
        // The usual answer: its head and body in one gathered write, from this connection's frame.
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text), asio::buffer(res.body)};
        auto [wec, n] = co_await asio::async_write(sock, pieces, asio::as_tuple(asio::use_awaitable));
        ok = !wec;
      } else {
        ok = co_await write_response(sock, w, req, res, keep);
      }
      st.set_deadline(kNever);
      if (!ok || !keep) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
    }
  }

  // Writes a stream the handler took over: the head, then the pieces as they come (chunked), then the
  // last chunk. Returns false when the connection cannot go on (failed, aborted, or ended by closing).
  asio::awaitable<bool> pump_stream(tcp::socket& sock, SessionState& st, Worker* w, const Request& req,
                                    detail::StreamState& s, bool& keep) {
    const bool head_request = req.method == "HEAD";
    const bool v10 = req.version == 10;
    bool head_sent = false, chunked = false, body_allowed = false;
    std::deque<std::string> pieces;
    std::vector<std::string> sizes;
    std::vector<asio::const_buffer> out;
    auto fail_stream = [&] {
      stream_gone(s);
      return false;
    };
    for (;;) {
      bool send_head = false, whole = false, fin = false, ab = false;
      Response r;
      {
        std::lock_guard l(s.m);
        if (!head_sent && (s.head || s.whole)) {
          send_head = true;
          whole = s.whole;
          r.status = s.status;
          r.headers = std::move(s.headers);
          r.body = std::move(s.body);
        }
        if (head_sent || send_head) pieces.swap(s.pieces);
        fin = s.finished;
        ab = s.aborted;
      }
      if (!send_head && pieces.empty() && !fin && !ab) {
        co_await wait_news(w, s);
        continue;
      }
      if (!head_sent && !send_head) co_return fail_stream();  // aborted before any answer
      if (send_head) {
        if (message::iequals(r.headers.get("Connection"), "close")) keep = false;
        if (whole) {
          st.set_deadline(SteadyClock::now() + settings.write_timeout);
          bool ok = co_await write_response(sock, w, req, r, keep);
          st.set_deadline(kNever);
          co_return ok || fail_stream();
        }
        if (r.status < 100 || r.status > 999) r.status = 500;
        const bool no_body = r.status == 204 || r.status == 304 || r.status < 200;
        chunked = !v10 && !no_body;
        body_allowed = !no_body && !head_request;
        if (v10 && body_allowed) keep = false;  // the end of the body is the end of the connection
        bhttp::response<bhttp::empty_body> h;
        fill_head(h, w, req, r, keep);
        if (chunked) h.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> sr{h};
        st.set_deadline(SteadyClock::now() + settings.write_timeout);
        auto [ec, n] = co_await bhttp::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable));
        st.set_deadline(kNever);
        if (ec) co_return fail_stream();
        head_sent = true;
      }
      std::size_t bytes = 0;
      out.clear();
      sizes.clear();
      sizes.reserve(pieces.size());
      for (auto& p : pieces) {
        bytes += p.size();
        if (!body_allowed || p.empty()) continue;
        if (chunked) {
          sizes.push_back(fmt::format("{:x}\r\n", p.size()));
          out.push_back(asio::buffer(sizes.back()));
        }
        out.push_back(asio::buffer(p));
        if (chunked) out.push_back(asio::buffer("\r\n", 2));
      }
      if (fin && !ab && chunked && body_allowed) out.push_back(asio::buffer("0\r\n\r\n", 5));
      if (!out.empty()) {
        st.set_deadline(SteadyClock::now() + settings.write_timeout);
        auto [ec, n] = co_await asio::async_write(sock, out, asio::as_tuple(asio::use_awaitable));
        st.set_deadline(kNever);
        if (ec) co_return fail_stream();
      }
      pieces.clear();
      std::vector<std::function<void(bool)>> ready;
      {
        std::lock_guard l(s.m);
        s.queued -= std::min(bytes, s.queued);
        if (s.queued <= s.window) ready.swap(s.ready);
      }
      s.room.notify_all();
      for (auto& f : ready) {
        try {
          f(true);
        } catch (...) {
          log("http: stream callback failed");
        }
      }
      if (ab) co_return fail_stream();
      if (fin) co_return true;
    }
  }

  // Runs the route's before_body steps on the request's header; the answer when one of them gave one.
  asio::awaitable<std::optional<Response>> run_gate(Worker* w, BeastRequest& msg, const std::string& remote,
                                                    const std::string& peer_ip, const IoExecutor& io_executor,
                                                    std::size_t body_limit) {
    Request req = make_request(msg, remote, true);
    auto decoded = message::percent_decode(req.raw_path, false);
    req.path = decoded ? *decoded : req.raw_path;
    Response res;
    request_started();
    struct Finish {
      Core* c;
      ~Finish() { c->request_finished(); }
    } finish{this};
    Context c(req, res, base);
    c.set_client_ip(proxies.client_ip(peer_ip, req.headers));
    c.set_executor(&io_executor);
    c.set_body_limit(body_limit);
    RouteMatch m = engine.match(req);
    if (m.kind != RouteMatch::Kind::route || !m.gate) co_return std::nullopt;
    m.chain = m.gate;
    std::shared_ptr<detail::StreamState> pooled;
    if (!m.run_inline && settings.handler_threads != 0) {
      pooled = std::make_shared<detail::StreamState>(settings.stream_window_bytes);
    }
    co_await run_handler(w, c, std::move(m), pooled);
    if (c.streamed()) {
      // A check has no business taking the answer over: refused as a failure of the server.
      while (pooled && !handler_done(*pooled)) co_await wait_news(w, *pooled);
      log(fmt::format("http: a before-body step of {} {} streamed its answer", req.method, req.path));
      Response failed;
      failed.status = 500;
      failed.body = "500 Internal Server Error";
      co_return failed;
    }
    if (!res.written && res.status < 400) co_return std::nullopt;
    co_return res;
  }

  // The headers of a check's refusal besides those the refusal writes itself.
  static Headers gate_headers(const Headers& from) {
    Headers out;
    for (const auto& [k, v] : from) {
      if (message::iequals(k, "Content-Type") || message::iequals(k, "Content-Length") ||
          message::iequals(k, "Transfer-Encoding") || message::iequals(k, "Connection") ||
          message::iequals(k, "Date") || !valid_header_name(k) || v.find_first_of("\r\n") != std::string::npos)
        continue;
      out.add(k, v);
    }
    return out;
  }

  asio::awaitable<void> too_large(tcp::socket& sock, SessionState& st, Worker* w, BeastRequest& msg,
                                  const std::string& remote, const std::string& peer_ip, std::size_t limit) {
    Request req = make_request(msg, remote, true);
    auto decoded = message::percent_decode(req.raw_path, false);
    req.path = decoded ? *decoded : req.raw_path;
    Response res;
    {
      Context c(req, res, base);
      c.set_client_ip(proxies.client_ip(peer_ip, req.headers));
      c.add_error(platform::Error::of(BodyTooLarge(limit)));
      if (settings.body_too_large) {
        try {
          settings.body_too_large(c);
        } catch (...) {}
      }
      if (!c.written()) c.text(413, "413 Request Entity Too Large");
    }
    co_await refuse(sock, st, w, res.status, std::move(res.body),
                    std::string(res.headers.has("Content-Type") ? res.headers.get("Content-Type") : "text/plain"));
  }

  template <class Message>
  static void fill_head(Message& r, Worker* w, const Request& req, const Response& res, bool keep) {
    r.result(static_cast<unsigned>(res.status));
    r.version(req.version == 10 ? 10 : 11);
    // The handler's own Date (a proxied answer's) stands; the server adds one only to an answer without.
    if (!res.headers.has("Date")) r.set(bhttp::field::date, w->http_date_now());
    for (const auto& [k, v] : res.headers) {
      if (message::iequals(k, "Content-Length") || message::iequals(k, "Transfer-Encoding")) continue;
      if (!valid_header_name(k)) continue;
      if (v.find_first_of("\r\n") != std::string::npos) {
        // Never let a value split the answer's head.
        std::string clean = v;
        for (auto& ch : clean) {
          if (ch == '\r' || ch == '\n') ch = ' ';
        }
        r.insert(k, clean);
        continue;
      }
      r.insert(k, v);
    }
    r.keep_alive(keep);
  }

  // Sends len bytes of the file from off straight to the socket, waiting for room when it is full.
  static asio::awaitable<bool> send_file(tcp::socket& sock, int fd, std::uint64_t off, std::uint64_t len) {
    boost::system::error_code nb;
    sock.native_non_blocking(true, nb);
    if (nb) co_return false;
    if (len > (std::uint64_t(8) << 20)) {
      // A large file: a bigger send buffer means fewer waits for room.
      int bytes = 8 << 20;
      (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    off_t at = static_cast<off_t>(off);
    while (len > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, std::uint64_t(1) << 30));
      ssize_t n = ::sendfile(sock.native_handle(), fd, &at, want);
      if (n > 0) {
        len -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        continue;
      }
      co_return false;  // an error, or the file ended early
    }
    co_return true;
  }

  // The head of an answer with a body in memory (not a file, not HEAD, a status that has a body) and no
  // Connection header of its own, in out; false (out unspecified) for every other answer, which
  // write_response writes.
  static bool plain_head(std::string& out, Worker* w, const Request& req, Response& res, bool keep) {
    if (res.status < 100 || res.status > 999) res.status = 500;
    if (res.file || req.method == "HEAD" || res.status == 204 || res.status == 304 || res.status < 200) return false;
    out.clear();
    return detail::append_answer_head(out, res.status, req.version, w->http_date_now(), res.headers, keep,
                                      res.body.size());
  }

  asio::awaitable<bool> write_response(tcp::socket& sock, Worker* w, const Request& req, Response& res, bool keep) {
    if (res.status < 100 || res.status > 999) res.status = 500;
    const bool head = req.method == "HEAD";
    const bool no_body = head || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    auto fill = [&](auto& r) { fill_head(r, w, req, res, keep); };
    if (res.file) {
      bhttp::file_body::value_type file;
      boost::system::error_code ec;
      file.open(res.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        res.file.reset();
        res.status = 404;
        res.headers.set("Content-Type", kContentTypeText);
        res.body = "404 page not found";
      } else {
        // The head with the whole length, then the bytes straight from the file to the socket (sendfile):
        // the whole file, or each range's head text and its bytes.
        bhttp::response<bhttp::empty_body> r;
        fill(r);
        r.set(bhttp::field::content_length, std::to_string(res.file_pieces.empty() ? file.size() : res.body_size()));
        bhttp::response_serializer<bhttp::empty_body> sr{r};
        auto [hec, hn] = co_await bhttp::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return false;
        if (no_body) co_return true;
        const int fd = file.file().native_handle();
        if (res.file_pieces.empty()) co_return co_await send_file(sock, fd, 0, file.size());
        for (const auto& piece : res.file_pieces) {
          if (!piece.head.empty()) {
            auto [ec2, n2] =
                co_await asio::async_write(sock, asio::buffer(piece.head), asio::as_tuple(asio::use_awaitable));
            if (ec2) co_return false;
          }
          if (!co_await send_file(sock, fd, piece.offset, piece.length)) co_return false;
        }
        if (!res.file_tail.empty()) {
          auto [ec4, n4] =
              co_await asio::async_write(sock, asio::buffer(res.file_tail), asio::as_tuple(asio::use_awaitable));
          if (ec4) co_return false;
        }
        co_return true;
      }
    }
    if (no_body) {
      bhttp::response<bhttp::empty_body> r;
      fill(r);
      if (head) r.set(bhttp::field::content_length, std::to_string(res.body.size()));
      auto [wec, n] = co_await bhttp::async_write(sock, r, asio::as_tuple(asio::use_awaitable));
      co_return !wec;
    }
    bhttp::response<bhttp::string_body> r;
    fill(r);
    r.body() = std::move(res.body);
    r.prepare_payload();
    auto [wec, n] = co_await bhttp::async_write(sock, r, asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }

  // The connection stays on the session's I/O thread: an asynchronous handler runs there; a blocking one
  // gets a thread of its own.
  // Runs on the connection's I/O thread, whose id the connection keeps (read here, not from the worker's
  // thread handle, which start() may still be assigning).
  void start_websocket(tcp::socket sock, BeastRequest&& upgrade, Request req, Context& c) {
    bhttp::request<bhttp::string_body> msg(std::move(upgrade.base()));
    std::string remote = req.remote_address;
    auto ex = sock.get_executor();
    auto conn = std::make_shared<detail::WsConnection>(detail::WsConnection::Stream(std::move(sock)), ex,
                                                       std::this_thread::get_id(), std::move(remote), std::move(req),
                                                       c.params(), c.client_ip(), settings.websocket_read_limit);
    {
      beast::websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(30);
      t.idle_timeout = beast::websocket::stream_base::none();
      t.keep_alive_pings = false;
      conn->stream().set_option(t);
    }
    WebSocketHandler handler = std::move(c.websocket_handler());
    const bool async = c.websocket_async();
    {
      std::lock_guard l(ws_m);
      websockets[conn.get()] = conn;
      ++ws_threads;
    }
    auto self = shared_from_this();
    conn->set_on_end([self, p = conn.get()] { self->ws_done(p); });
    conn->accept(std::move(msg), [self, conn, handler = std::move(handler), async](Status accepted) mutable {
      if (!accepted) {
        self->log(accepted.error().what());
        return;
      }
      if (async) {
        try {
          handler(conn);
        } catch (const std::exception& e) {
          self->log(fmt::format("http: websocket handler failed: {}", e.what()));
          conn->end();
        } catch (...) {
          self->log("http: websocket handler failed");
          conn->end();
        }
        return;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard l(self->ws_m);
      self->reap_handler_threads();
      try {
        auto body = [self, conn, handler = std::move(handler), done] {
          try {
            handler(conn);
          } catch (const std::exception& e) {
            self->log(fmt::format("http: websocket handler failed: {}", e.what()));
          } catch (...) {
            self->log("http: websocket handler failed");
          }
          if (conn->is_open()) (void)conn->close(kWsCloseNormal, "");
          *done = true;
        };
        self->ws_handler_threads.push_back({std::jthread(std::move(body)), done});
      } catch (const std::system_error& e) {
        // No thread to be had: refuse this connection only.
        self->log(fmt::format("http: websocket handler thread failed: {}", e.what()));
        conn->end();
      }
    });
  }

  // Joins the handler threads that have finished (ws_m held).
  void reap_handler_threads() {
    for (auto it = ws_handler_threads.begin(); it != ws_handler_threads.end();) {
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        it->thread.join();
        it = ws_handler_threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ws_done(detail::WsConnection* c) {
    std::lock_guard l(ws_m);
    websockets.erase(c);
    --ws_threads;
    ws_cv.notify_all();
  }
};

Server::Server(Engine& engine, ServerSettings settings) : core_(std::make_shared<Core>(engine, std::move(settings))) {}

Server::~Server() {
  if (running()) (void)shutdown(std::chrono::seconds(10));
}

bool Server::running() const { return core_->running.load(); }
std::uint16_t Server::port() const { return core_->port; }
std::string Server::address() const { return fmt::format("{}:{}", core_->host, core_->port); }
std::size_t Server::open_connections() const { return core_->connections.load(); }
Server::HandlerStats Server::handler_stats() const {
  HandlerStats s;
  s.spares = static_cast<std::size_t>(std::max(0, core_->spares.load()));
  s.lent = core_->spares_lent.load();
  s.refused = core_->spares_refused.load();
  return s;
}
std::size_t Server::open_websockets() const {
  std::lock_guard l(core_->ws_m);
  return core_->websockets.size();
}

Status Server::start(const platform::Ctx& base) {
  Core& c = *core_;
  if (c.running) return fail("http Server Start failed: already running");
  auto proxies = TrustedProxies::parse(c.settings.trusted_proxies);
  if (!proxies) return fail(proxies.error().wrap("http Server Start failed"));
  c.proxies = std::move(*proxies);
  c.base = base.with_stop_token(c.stop_source.get_token());
  auto min_timeout =
      std::min({c.settings.header_timeout, c.settings.read_timeout, c.settings.write_timeout, c.settings.idle_timeout});
  c.tick_every = std::clamp(min_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));

  c.cap = c.settings.max_connections;
  if (c.cap == 0) {
    rlimit rl{};
    std::size_t fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    std::size_t reserve = std::max<std::size_t>(64, fds / 8);
    c.cap = fds > reserve + 16 ? fds - reserve : 16;
  }

  unsigned n = c.settings.io_threads ? c.settings.io_threads : std::max(1u, std::thread::hardware_concurrency());
  c.compensated = c.settings.handler_threads > 0 && c.settings.handler_mode == ServerSettings::HandlerMode::compensated;
  for (unsigned i = 0; i < n; ++i) c.workers.push_back(std::make_unique<Worker>(c.compensated));

  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c.settings.host, ec);
  if (ec) return fail(fmt::format("http Server Start failed: bad host {}: {}", c.settings.host, ec.message()));
  tcp::endpoint ep(addr, c.settings.port);
  c.acceptor = std::make_unique<tcp::acceptor>(c.workers[0]->connection_executor());
  c.acceptor->open(ep.protocol(), ec);
  if (!ec) c.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) c.acceptor->bind(ep, ec);
  if (!ec) c.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        fmt::format("http Server Start failed: listen tcp {}:{}: {}", c.settings.host, c.settings.port, ec.message()));
  }
  c.port = c.acceptor->local_endpoint().port();
  c.host = c.settings.host;

  if (c.settings.handler_threads > 0) {
    platform::Executor::Options po;
    po.name = "http";
    po.max_threads = c.settings.handler_threads;
    po.overflow = platform::Executor::Overflow::reject;
    po.on_error = [&c](std::string_view what) { c.log(fmt::format("http: handler task failed: {}", what)); };
    if (c.compensated) {
      // Spare threads: started when first lent, kept a while for the next blocked handler.
      po.threads = 1;
      po.queue_capacity = c.settings.handler_threads;
    } else {
      po.threads = std::min<std::size_t>(c.settings.handler_threads, 8);
      po.queue_capacity = c.settings.handler_queue;
      po.spin = c.settings.handler_spin;
    }
    c.pool = std::make_unique<platform::Executor>(std::move(po));
  }
  for (auto& w : c.workers) c.arm_tick(w.get());
  c.start_accept();
  c.running = true;
  for (auto& w : c.workers) {
    Worker* wp = w.get();
    wp->thread = std::jthread([wp] {
      detail::mark_io_thread();
      wp->ioc.run();
    });
  }
  if (c.compensated) c.monitor = std::jthread([&c] { c.monitor_loop(); });
  return {};
}

void Server::wait() {
  std::unique_lock l(core_->m);
  core_->cv.wait(l, [&] { return core_->finished || (!core_->running && !core_->stopping); });
}

Status Server::shutdown(std::chrono::milliseconds bound) {
  Core& c = *core_;
  if (!c.running.exchange(false)) return {};
  const auto deadline = SteadyClock::now() + bound;
  c.stopping = true;

  // 1. Stop accepting.
  asio::post(c.acceptor->get_executor(), [&c] {
    boost::system::error_code ignored;
    c.acceptor->close(ignored);
  });
  // 2. Close idle keep-alive connections now (busy ones close after their answer).
  for (auto& w : c.workers) {
    Worker* wp = w.get();
    asio::post(wp->ioc, [&c, wp] { c.scan(wp); });
  }
  // 3. Let requests in flight finish.
  bool drained;
  {
    std::unique_lock l(c.m);
    drained = c.cv.wait_until(l, deadline, [&] { return c.active.load() == 0; });
  }
  // 4. Close the WebSocket connections and wait for their handlers.
  std::vector<std::shared_ptr<detail::WsConnection>> open;
  {
    std::lock_guard l(c.ws_m);
    for (auto& [p, weak] : c.websockets) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& ws : open) ws->close_async(kWsCloseGoingAway, "server shutdown");
  bool ws_drained;
  {
    std::unique_lock l(c.ws_m);
    ws_drained = c.ws_cv.wait_until(l, deadline, [&] { return c.ws_threads == 0; });
  }
  // 5. Whatever still runs sees its context end.
  c.stop_source.request_stop();
  // 6. Close every connection still open (their clients see the connection end, not a hang), then stop
  //    the threads.
  std::vector<std::future<void>> closed;
  for (auto& w : c.workers) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp, done] {
      std::vector<std::shared_ptr<SessionState>> all;
      {
        std::lock_guard l(wp->sessions_m);
        all.assign(wp->sessions.begin(), wp->sessions.end());
      }
      // Each on its connection's strand; done once the last has run.
      auto left = std::make_shared<std::atomic<std::size_t>>(all.size() + 1);
      auto one_done = [left, done] {
        if (left->fetch_sub(1) == 1) done->set_value();
      };
      for (auto& st : all) {
        asio::post(st->strand, [st, one_done] {
          if (st->sock) {
            boost::system::error_code ignored;
            st->sock->close(ignored);
          }
          if (st->stream) {
            stream_gone(*st->stream);
            st->stream->signal();
          }
          one_done();
        });
      }
      one_done();
    });
  }
  for (auto& f : closed) f.wait_for(std::chrono::milliseconds(200));
  if (c.monitor.joinable()) {
    {
      std::lock_guard l(c.monitor_m);
      c.monitor_stop = true;
    }
    c.monitor_cv.notify_all();
    c.monitor.join();
  }
  for (auto& w : c.workers) w->ioc.stop();
  for (auto& w : c.workers) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // A handler on this I/O thread shuts its own server down: the thread ends once the handler returns.
      c.join_later(std::move(w->thread));
      continue;
    }
    w->thread.join();
  }
  // Spare threads see their context stopped after the handler they run (if any) returns.
  {
    std::unique_lock l(c.spares_m);
    c.spares_cv.wait_until(l, std::max(deadline, SteadyClock::now() + std::chrono::milliseconds(200)),
                           [&] { return c.spares.load() == 0; });
  }
  // The I/O threads are gone: fail what still waits on a connection, then join the blocking handlers
  // (their reads and writes fail now).
  {
    std::vector<std::shared_ptr<detail::WsConnection>> left;
    {
      std::lock_guard l(c.ws_m);
      for (auto& [p, weak] : c.websockets) {
        if (auto sp = weak.lock()) left.push_back(std::move(sp));
      }
    }
    for (auto& ws : open) ws->abandon();
    for (auto& ws : left) ws->abandon();
    // Handlers queued when the threads stopped (a blocking read handed over just then, say) run here
    // once, on closed sockets, so whoever waits on them learns the end.
    for (auto& w : c.workers) {
      w->ioc.restart();
      for (int i = 0; i < 16 && w->ioc.poll() > 0; ++i) {}
    }
  }
  {
    std::list<Core::HandlerThread> threads;
    {
      std::lock_guard l(c.ws_m);
      threads.swap(c.ws_handler_threads);
    }
    for (auto& t : threads) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() != std::this_thread::get_id()) {
        // Its reads and writes fail from now on, but one it starts after the polling above is queued on a
        // stopped context: keep running those until the handler has ended.
        while (t.done && !t.done->load()) {
          std::size_t ran = 0;
          for (auto& w : c.workers) {
            w->ioc.restart();
            ran += w->ioc.poll();
          }
          if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.thread.join();
      } else {
        // A handler that shuts its own server down cannot join itself: the server's joiner does it once
        // the handler returns.
        c.join_later(std::move(t.thread));
      }
    }
  }
  // The polling above restarted the contexts: stop them again, so an I/O thread still running its context
  // (the one a handler shuts its own server down from) returns once that handler does.
  for (auto& w : c.workers) w->ioc.stop();
  // Handlers still running saw their context end; the executor joins them (and runs none that is left,
  // since every connection is closed).
  bool pool_done = drained;
  if (c.pool) c.pool->stop(platform::Executor::StopMode::drain);
  {
    std::lock_guard l(c.m);
    c.finished = true;
  }
  c.cv.notify_all();
  if (!drained || !ws_drained || !pool_done) {
    return fail(fmt::format("http Server Shutdown failed: {} requests and {} WebSocket handlers still running",
                            c.active.load(), c.ws_threads));
  }
  return {};
}

}  // namespace tools::http

namespace tools::http::detail {

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool append_answer_head(std::string& out, int status, int version, std::string_view date,
                        const message::Headers& headers, bool keep, std::size_t body_bytes) {
  bool has_date = false;
  for (const auto& [k, v] : headers) {
    if (message::iequals(k, "Connection")) return false;
    if (message::iequals(k, "Date")) has_date = true;
  }
  const std::string_view reason =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  const bool v10 = version == 10;
  out += v10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  auto field = [&out](std::string_view k, std::string_view v) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  };
  if (!has_date) field("Date", date);
  for (const auto& [k, v] : headers) {
    if (message::iequals(k, "Content-Length") || message::iequals(k, "Transfer-Encoding")) continue;
    if (!valid_header_name(k)) continue;
    if (v.find_first_of("\r\n") == std::string::npos) {
      field(k, v);
      continue;
    }
    // Never let a value split the answer's head.
    const std::size_t at = out.size() + k.size() + 2;
    field(k, v);
    for (std::size_t i = at; i < at + v.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  if (!v10 && !keep) field("Connection", "close");
  if (v10 && keep) field("Connection", "keep-alive");
  field("Content-Length", std::to_string(body_bytes));
  out += "\r\n";
  return true;
}

}  // namespace tools::http::detail
