/*
 * Accepts connections and answers the calls that arrive on them. serve gives each admitted
 * connection a reader task on conns_ex_; serve_conn checks the hello if a secret is set, then
 * reads frames and hands each call to calls_, where run_call finds the method through dispatch and
 * writes the reply. Calls of one connection can run side by side, so replies may leave in another
 * order than the calls came, matched by id. m_ guards the services, the connection set, the
 * counters and stopping_; cv_ signals room for calls, the end of serve loops and the stop.
 */
#include "common/backend/service/rpc_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/envelope.hpp"

namespace service {

using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

// Keeps one message on one line: line breaks at the end are cut, those inside are written as
// escapes. A text of "a", newline, "b", newline comes out as the time, then a\nb with a visible
// backslash, then one real newline.
std::string log_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out = prefix;
  out.reserve(out.size() + text.size() + 1);
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  out += '\n';
  return out;
}

LogFn stderr_log() {
  return [](const std::string& line) {
    std::string out = log_line(line);
    // The whole line goes out in one fwrite, which locks the stream, so lines logged by several
    // threads do not mix.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  };
}

// Shared by conns_, the reader task and every call still queued or running, so the socket object
// outlives the reader until the last call has tried to answer. write_mu keeps the replies of
// parallel calls from mixing.
struct RpcServer::Conn {
  net::Socket sock;
  std::mutex write_mu;
  std::size_t calls = 0;  // running on this connection (guarded by the server's mutex)
};

RpcServer::RpcServer(LogFn log) : RpcServer(std::move(log), Options{}) {}

RpcServer::RpcServer(LogFn log, Options options)
    : log_(log ? std::move(log) : stderr_log()),
      opt_(options),
      conns_ex_({.name = "rpc-conn",
                 .threads = 0,
                 .max_threads = std::max<std::size_t>(1, opt_.max_connections),
                 .queue_capacity = std::max<std::size_t>(1, opt_.max_connections),
                 .overflow = tools::platform::Executor::Overflow::reject}),
      calls_({.name = "rpc-call",
              .threads = 0,
              .max_threads = std::max<std::size_t>(1, opt_.max_in_flight),
              .queue_capacity = std::max<std::size_t>(1, opt_.max_in_flight),
              .overflow = tools::platform::Executor::Overflow::reject}) {
  // The executors have their own minimum of one. These two limits are what serve_conn compares its
  // counters with, and at zero no call would ever find room.
  if (opt_.max_calls_per_connection == 0) opt_.max_calls_per_connection = 1;
  if (opt_.max_in_flight == 0) opt_.max_in_flight = 1;
}

RpcServer::~RpcServer() { shutdown(); }

Status RpcServer::register_service(const std::string& name, Methods methods) {
  if (name.empty()) return fail("rpc.Register: no service name");
  if (methods.empty()) return fail(fmt::format("rpc.Register: service {} has no methods", name));
  std::lock_guard l(m_);
  if (services_.count(name)) return fail(fmt::format("rpc: service already defined: {}", name));
  // The table is const and shared, so dispatch can copy the pointer under m_ and run the method
  // without the lock, and services can be added while serving.
  services_.emplace(name, std::make_shared<const Methods>(std::move(methods)));
  return {};
}

std::size_t RpcServer::connections() const {
  std::lock_guard l(m_);
  return conns_.size();
}

// Runs until shutdown(), which gives success, or until an accept failure that is not transient,
// which is returned unless keep_accepting is set. Called after shutdown() it returns success at
// once.
Status RpcServer::serve(net::Socket listener, bool keep_accepting) {
  {
    std::lock_guard l(m_);
    if (stopping_) return {};
    listener_fd_ = listener.fd();
    ++serving_;  // shutdown() waits for this loop too
  }
  int failures = 0;
  Status result;
  for (;;) {
    auto c = net::accept(listener);
    {
      std::lock_guard l(m_);
      // Tested before the accept result, because shutdown() makes accept fail and that is an
      // orderly end, neither logged nor returned.
      if (stopping_) break;
    }
    if (!c) {
      log_(fmt::format("rpc.Serve: accept:{}", c.error().what()));
      if (c.error().is<net::PeerRefused>()) continue;
      auto* why = c.error().find<net::AcceptFailed>();
      if (!(why && why->transient) && !keep_accepting) {
        result = fail(c.error());
        break;
      }
      // Back off (5 ms doubling up to 1 s) so a lasting failure, like no descriptors left, does not spin;
      // shutdown() ends the wait.
      ++failures;
      // The first failure waits 5 << 0 = 5 ms, the eighth 5 << 7 = 640 ms, and from the ninth on 5
      // << 8 = 1280 is cut to 1000. Capping the shift at 8 keeps a long run of failures from
      // overflowing it.
      auto pause = std::chrono::milliseconds(std::min(1000, 5 << std::min(failures - 1, 8)));
      std::unique_lock l(m_);
      cv_.wait_for(l, pause, [&] { return stopping_; });
      if (stopping_) break;
      continue;
    }
    failures = 0;
    auto conn = std::make_shared<Conn>();
    conn->sock = std::move(*c);
    {
      std::lock_guard l(m_);
      // Tested again under the same lock as the insert: shutdown() goes through conns_ once, so a
      // connection added after that would never be shut down.
      if (stopping_) break;
      if (conns_.size() >= opt_.max_connections) {
        // Over the cap: closed at once, so the client sees it instead of hanging.
        log_(fmt::format("rpc.Serve: connection limit of {} reached, connection closed", opt_.max_connections));
        continue;
      }
      conns_.insert(conn);
    }
    auto started = conns_ex_.submit([this, conn] {
      try {
        serve_conn(conn);
      } catch (...) {}
      conn->sock.shutdown();
      std::lock_guard l(m_);
      conns_.erase(conn);
      cv_.notify_all();
    });
    if (!started) {
      log_(fmt::format("rpc.Serve: cannot serve a connection: {}", started.error().what()));
      // The task that would have removed the connection will not run, so its place under the cap
      // is given back here.
      std::lock_guard l(m_);
      conns_.erase(conn);
    }
  }
  {
    // Cleared before the listener closes, or shutdown() could act on a descriptor number the
    // system has already given to something else.
    std::lock_guard l(m_);
    listener_fd_ = -1;
  }
  listener.close();
  std::lock_guard l(m_);
  --serving_;
  cv_.notify_all();  // under the lock: shutdown() may destroy us as soon as it sees zero
  return result;
}

// Undoes the two increments in serve_conn, once per counted call: from the call's task, or from
// the reader when the call could not be queued.
void RpcServer::end_call(const std::shared_ptr<Conn>& conn) {
  std::lock_guard l(m_);
  --in_flight_;
  --conn->calls;
  cv_.notify_all();  // a reader may wait for room
}

void RpcServer::set_hello_secret(std::string secret) {
  // Each connection copies the secret once, when its reader starts, so a change affects only
  // connections whose reader starts later.
  std::lock_guard l(m_);
  hello_secret_ = std::move(secret);
}

bool RpcServer::accept_hello(Conn& conn, const std::string& secret) {
  auto frame = net::read_frame(conn.sock.fd());
  if (!frame || !*frame) return false;
  envelope::Parsed env;
  std::string why;
  if (!envelope::parse(**frame, &env, &why) || env.kind != envelope::kCall || env.method != kHelloMethod ||
      !env.has_body) {
    log_("rpc: connection refused: no handshake");
    return false;
  }
  auto given = codec::from_bytes<std::string>(env.body);
  // Compared in constant time.
  bool same = given && given->size() == secret.size();
  // Gathers the differing bits of every byte, so it stays zero only if all bytes match, and the
  // loop runs to the end wherever the first difference lies. The lengths are known to be equal
  // here, which keeps the index inside both texts.
  unsigned char diff = 0;
  if (same) {
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>((*given)[i] ^ secret[i]);
  }
  if (!same || diff != 0) {
    log_("rpc: connection refused: wrong handshake secret");
    return false;
  }
  msgpack::Writer w(net::new_frame_buffer(64));
  envelope::begin_reply(w, env.id);
  // The client decodes the answer to its hello as a text, so an empty one is sent.
  codec::encode(w, std::string());
  std::string& out = w.buffer();
  if (!net::finish_frame(out)) return false;
  std::lock_guard l(conn.write_mu);
  return static_cast<bool>(net::write_all(conn.sock.fd(), out, std::chrono::steady_clock::now() + opt_.write_timeout));
}

void RpcServer::serve_conn(std::shared_ptr<Conn> conn) {
  std::string secret;
  {
    std::lock_guard l(m_);
    secret = hello_secret_;
  }
  if (!secret.empty() && !accept_hello(*conn, secret)) {
    conn->sock.shutdown();
    return;
  }
  for (;;) {
    auto frame = net::read_frame(conn->sock.fd());
    if (!frame || !*frame) break;  // broken or closed: the connection ends
    std::string payload = std::move(**frame);
    envelope::Parsed env;
    std::string why;
    if (!envelope::parse(payload, &env, &why) || env.kind != envelope::kCall) {
      log_(fmt::format("rpc: bad call frame: {}", why.empty() ? "not a call" : why));
      break;
    }
    // Room for one more call, on this connection and in all?
    {
      std::unique_lock l(m_);
      // While there is no room the reader takes no further frames, so a client that sends faster
      // than its calls finish is held back by its own socket.
      cv_.wait(l, [&] {
        return stopping_ || (in_flight_ < opt_.max_in_flight && conn->calls < opt_.max_calls_per_connection);
      });
      if (stopping_) break;
      ++in_flight_;
      ++conn->calls;
    }
    // The views in env point into payload, and moving a short string puts its characters at a new
    // address. Offsets stay valid in the moved copy, so the task carries those and run_call
    // rebuilds the views.
    std::size_t m_off = static_cast<std::size_t>(env.method.data() - payload.data());
    std::size_t a_off = env.has_body ? static_cast<std::size_t>(env.body.data() - payload.data()) : 0;
    auto call = [this, conn, id = env.id, p = std::move(payload), m_off, m_len = env.method.size(), a_off,
                 a_len = env.body.size()] {
      try {
        run_call(conn, id, p, m_off, m_len, a_off, a_len);
      } catch (...) {
        conn->sock.shutdown();  // the answer could not be written: the caller must not wait for ever
      }
      end_call(conn);
    };
    if (auto st = calls_.submit(std::move(call)); !st) {  // the call was not queued: end the connection
      log_(fmt::format("rpc: cannot run a call: {}", st.error().what()));
      end_call(conn);
      break;
    }
  }
  conn->sock.shutdown();
}

// Splits at the last dot, so a service name may itself contain dots: "a.b.Echo" is method Echo of
// service a.b. "Echo", ".Echo" and "T." are refused as ill-formed.
Result<std::string> RpcServer::dispatch(std::string_view method, std::string_view arg) {
  auto dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) {
    return fail(fmt::format("rpc: service/method request ill-formed: {}", method));
  }
  std::string_view service = method.substr(0, dot);
  std::string_view name = method.substr(dot + 1);
  std::shared_ptr<const Methods> methods;
  {
    std::lock_guard l(m_);
    auto it = services_.find(service);
    if (it == services_.end()) return fail(fmt::format("rpc: can't find service {}", method));
    methods = it->second;
  }
  auto it = methods->find(name);
  if (it == methods->end()) return fail(fmt::format("rpc: can't find method {}", method));
  return it->second(arg);
}

void RpcServer::run_call(const std::shared_ptr<Conn>& conn, uint64_t id, const std::string& frame, std::size_t m_off,
                         std::size_t m_len, std::size_t a_off, std::size_t a_len) {
  std::string_view method(frame.data() + m_off, m_len);
  // A missing argument reads as nil (every record's zero value).
  static const char kNil = static_cast<char>(0xc0);
  std::string_view arg = a_len ? std::string_view(frame.data() + a_off, a_len) : std::string_view(&kNil, 1);
  // Stays in place if the method throws: the client gets this general text, and the exception's
  // own text goes only to the log.
  Result<std::string> reply = fail("rpc: internal error");
  try {
    reply = dispatch(method, arg);
  } catch (const std::exception& e) {
    log_(fmt::format("rpc: call {} failed abnormally: {}", method, e.what()));
  } catch (...) {
    log_(fmt::format("rpc: call {} failed abnormally", method));
  }
  msgpack::Writer w(net::new_frame_buffer(reply ? reply->size() + 32 : 64));
  if (reply) {
    envelope::begin_reply(w, id);
    w.raw(*reply);
  } else {
    envelope::error_reply(w, id, reply.error().what());
  }
  std::string& out = w.buffer();
  if (auto st = net::finish_frame(out); !st) {
    // A reply too large for one frame: answer the error instead.
    msgpack::Writer e(net::new_frame_buffer());
    envelope::error_reply(e, id, st.error().what());
    out = e.take();
    (void)net::finish_frame(out);
  }
  std::lock_guard l(conn->write_mu);
  // Taken once write_mu is held, so the time spent waiting behind other replies does not count
  // against this one.
  auto deadline = std::chrono::steady_clock::now() + opt_.write_timeout;
  if (auto st = net::write_all(conn->sock.fd(), out, deadline); !st) {
    // The client does not take its answers (or is gone): close it; the others go on.
    log_(fmt::format("rpc: connection closed: {}", st.error().what()));
    // This also wakes the connection's reader, whose next read ends its loop.
    conn->sock.shutdown();
  }
}

void RpcServer::shutdown() {
  {
    std::unique_lock l(m_);
    stopping_ = true;
    if (listener_fd_ >= 0) ::shutdown(listener_fd_, SHUT_RDWR);
    for (const auto& c : conns_) c->sock.shutdown();
    cv_.notify_all();
    // The wait releases m_, which the serve loops need to see stopping_ and count themselves out.
    cv_.wait(l, [&] { return serving_ == 0; });
  }
  // Readers end with their sockets; calls finish (their answers fail fast on the closed sockets).
  conns_ex_.stop(tools::platform::Executor::StopMode::drain);
  // Stopped after conns_ex_, because the readers running there are what submits calls to this
  // executor.
  calls_.stop(tools::platform::Executor::StopMode::drain);
}

}  // namespace service
