#include "common/backend/service/rpc_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "common/backend/service/envelope.hpp"

namespace service {

using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

LogFn stderr_log() {
  return [](const std::string& line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = prefix + line;
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  };
}

struct RpcServer::Conn {
  net::Socket sock;
  std::mutex write_mu;
};

RpcServer::RpcServer(LogFn log) : log_(log ? std::move(log) : stderr_log()) {}

RpcServer::~RpcServer() { shutdown(); }

Status RpcServer::register_service(const std::string& name, Methods methods) {
  if (name.empty()) return fail("rpc.Register: no service name");
  if (methods.empty()) return fail(fmt::format("rpc.Register: service {} has no methods", name));
  std::lock_guard l(m_);
  if (services_.count(name)) return fail(fmt::format("rpc: service already defined: {}", name));
  services_.emplace(name, std::make_shared<const Methods>(std::move(methods)));
  return {};
}

void RpcServer::end_task() {
  std::lock_guard l(m_);
  --tasks_;
  cv_.notify_all();  // under the lock: shutdown() may destroy us as soon as it sees zero
}

Status RpcServer::serve(net::Socket listener, bool keep_accepting) {
  {
    std::lock_guard l(m_);
    if (stopping_) return {};
    listener_fd_ = listener.fd();
    ++tasks_;  // shutdown() waits for this loop too
  }
  int failures = 0;
  Status result;
  for (;;) {
    auto c = net::accept(listener);
    {
      std::lock_guard l(m_);
      if (stopping_) break;
    }
    if (!c) {
      if (c.error().is<net::PeerRefused>()) {
        log_(fmt::format("rpc.Serve: accept:{}", c.error().what()));
        continue;
      }
      log_(fmt::format("rpc.Serve: accept:{}", c.error().what()));
      if (!keep_accepting) {
        result = fail(c.error());
        break;
      }
      // Go on at once; after repeated failures (no descriptors left, say) pause a little so the loop
      // does not spin.
      if (++failures > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, 5 << std::min(failures, 8))));
      }
      continue;
    }
    failures = 0;
    auto conn = std::make_shared<Conn>();
    conn->sock = std::move(*c);
    {
      std::lock_guard l(m_);
      if (stopping_) break;
      conns_.insert(conn);
      ++tasks_;
    }
    try {
      std::thread([this, conn] {
        try {
          serve_conn(conn);
        } catch (...) {
          conn->sock.shutdown();
        }
        {
          std::lock_guard l(m_);
          conns_.erase(conn);
        }
        end_task();
      }).detach();
    } catch (const std::exception& e) {  // no thread for it: drop the connection
      log_(fmt::format("rpc.Serve: cannot serve a connection: {}", e.what()));
      {
        std::lock_guard l(m_);
        conns_.erase(conn);
      }
      end_task();
    }
  }
  {
    std::lock_guard l(m_);
    listener_fd_ = -1;
  }
  listener.close();
  end_task();
  return result;
}

void RpcServer::serve_conn(std::shared_ptr<Conn> conn) {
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
    // Room for one more call?
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stopping_ || in_flight_ < kMaxInFlight; });
      if (stopping_) break;
      ++in_flight_;
    }
    std::size_t m_off = static_cast<std::size_t>(env.method.data() - payload.data());
    std::size_t a_off = env.has_body ? static_cast<std::size_t>(env.body.data() - payload.data()) : 0;
    auto call = [this, conn, id = env.id, p = std::move(payload), m_off, m_len = env.method.size(), a_off,
                 a_len = env.body.size()] {
      try {
        run_call(conn, id, p, m_off, m_len, a_off, a_len);
      } catch (...) {
        conn->sock.shutdown();  // the answer could not be written: the caller must not wait for ever
      }
      std::lock_guard l(m_);
      --in_flight_;
      cv_.notify_all();  // a reader may wait for room
    };
    if (!submit(std::move(call))) {  // no thread for the call: end the connection, the caller sees it
      log_("rpc: cannot start a thread for a call");
      std::lock_guard l(m_);
      --in_flight_;
      cv_.notify_all();
      break;
    }
  }
  conn->sock.shutdown();
}

bool RpcServer::submit(std::function<void()> job) {
  std::unique_lock l(m_);
  jobs_.push_back(std::move(job));
  if (static_cast<int>(jobs_.size()) <= idle_) {
    jobs_cv_.notify_one();
    return true;
  }
  ++tasks_;
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (...) {
    --tasks_;
    jobs_.pop_back();
    return false;
  }
  return true;
}

void RpcServer::worker_loop() {
  constexpr auto kIdleEnd = std::chrono::seconds(30);
  std::unique_lock l(m_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = jobs_cv_.wait_for(l, kIdleEnd, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!got || jobs_.empty()) break;  // idle too long, or stopping with nothing left
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // release what the job holds (its connection) before waiting again
    l.lock();
  }
  --tasks_;
  cv_.notify_all();  // under the lock: shutdown() may destroy us as soon as it sees zero
}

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

void RpcServer::run_call(const std::shared_ptr<Conn>& conn, uint64_t id, const std::string& frame,
                         std::size_t m_off, std::size_t m_len, std::size_t a_off, std::size_t a_len) {
  std::string_view method(frame.data() + m_off, m_len);
  // A missing argument reads as nil (every record's zero value).
  static const char kNil = static_cast<char>(0xc0);
  std::string_view arg = a_len ? std::string_view(frame.data() + a_off, a_len) : std::string_view(&kNil, 1);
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
  if (!net::write_all(conn->sock.fd(), out)) conn->sock.shutdown();
}

void RpcServer::shutdown() {
  std::unique_lock l(m_);
  stopping_ = true;
  if (listener_fd_ >= 0) ::shutdown(listener_fd_, SHUT_RDWR);
  for (const auto& c : conns_) c->sock.shutdown();
  cv_.notify_all();
  jobs_cv_.notify_all();
  cv_.wait(l, [&] { return tasks_ == 0; });
}

}  // namespace service
