#pragma once
// The RPC server of the plug-in runtime: services registered by name, each with methods that take the
// encoded argument record and answer the encoded reply record or an error text. One thread reads each
// connection; every call runs on a thread of its own and its answer is written as soon as it is ready,
// so answers may leave in any order (matched by the call's sequence number). Call threads are kept for a
// while after their call and reused, since starting a thread per call costs milliseconds on a busy host. Wire form: docs/plugin-rpc.md.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/backend/service/socket.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

// One line of log text (the caller's logger decides where it goes).
using LogFn = std::function<void(const std::string&)>;
// Lines on standard error, prefixed with the local date and time ("2006/01/02 15:04:05 ").
LogFn stderr_log();

class RpcServer {
 public:
  // Takes the argument's encoded bytes; answers the reply's encoded bytes, or an error whose text is sent.
  using Method = std::function<tools::platform::Result<std::string>(std::string_view arg)>;
  using Methods = std::map<std::string, Method, std::less<>>;

  // At most this many calls run at once; the readers wait for room beyond it.
  static constexpr int kMaxInFlight = 1024;

  explicit RpcServer(LogFn log = stderr_log());
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Fails for an empty or already registered name, or no methods.
  tools::platform::Status register_service(const std::string& name, Methods methods);

  // Accepts connections on the listener until shutdown() (then answers ok) or an accept failure: logged
  // as "rpc.Serve: accept:<error>"; with keep_accepting the loop goes on (pausing briefly after repeated
  // failures), otherwise serve() returns the error.
  tools::platform::Status serve(net::Socket listener, bool keep_accepting);

  // Stops accepting, closes every connection and waits for the running calls to end.
  void shutdown();

 private:
  struct Conn;
  void serve_conn(std::shared_ptr<Conn> conn);
  void run_call(const std::shared_ptr<Conn>& conn, uint64_t id, const std::string& frame, std::size_t m_off,
                std::size_t m_len, std::size_t a_off, std::size_t a_len);
  tools::platform::Result<std::string> dispatch(std::string_view method, std::string_view arg);
  void end_task();
  // Runs the job on an idle worker thread, or on a new one when none is idle (a call never waits behind
  // another). Workers idle for a while end. False when no thread could be started.
  bool submit(std::function<void()> job);
  void worker_loop();

  LogFn log_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const Methods>, std::less<>> services_;
  std::set<std::shared_ptr<Conn>> conns_;
  int listener_fd_ = -1;
  bool stopping_ = false;
  int tasks_ = 0;      // the accept loop, connection readers and workers
  int in_flight_ = 0;  // calls
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;  // workers waiting for a job
};

}  // namespace service
