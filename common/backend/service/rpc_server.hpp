#pragma once
// The RPC server of the plug-in runtime: services registered by name, each with methods that take the
// encoded argument record and answer the encoded reply record or an error text. Each connection is read by
// a task of the server's connection executor; every call runs as a task of its call executor and its answer
// is written as soon as it is ready, so answers may leave in any order (matched by the call's sequence
// number). Wire form: docs/plugin-rpc.md.
//
// Limits (Options): connections beyond max_connections are accepted and closed at once; one connection has
// at most max_calls_per_connection calls running (its reader waits beyond that, so a client that floods
// calls slows only itself); all connections together at most max_in_flight. An answer that cannot be
// written within write_timeout (the client does not read) closes that connection; the others go on.
// Accept failures back off (up to a second) and the loop goes on; serve() returns an error only for a
// listener that is unusable (unless keep_accepting).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/backend/service/socket.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace service {

// The method of the connection handshake (see RpcServer::set_hello_secret) and the environment variable
// through which the manager hands a TCP plug-in its secret.
inline constexpr const char* kHelloMethod = "RPC.Hello";
inline constexpr const char* kPluginSecretEnv = "KV_PLUGIN_SECRET";

// One line of log text (the caller's logger decides where it goes).
using LogFn = std::function<void(const std::string&)>;
// Lines on standard error, each written as log_line makes it.
LogFn stderr_log();
// One event as one standard-error line: the local date and time ("2006/01/02 15:04:05 "), the text with
// its trailing line breaks dropped and each one inside written as a backslash and "n" or "r" (a client
// library's multi-line error stays on its line), and a line feed.
std::string log_line(std::string_view text);

class RpcServer {
 public:
  // Takes the argument's encoded bytes; answers the reply's encoded bytes, or an error whose text is sent.
  using Method = std::function<tools::platform::Result<std::string>(std::string_view arg)>;
  using Methods = std::map<std::string, Method, std::less<>>;

  // At most this many calls run at once; the readers wait for room beyond it.
  static constexpr int kMaxInFlight = 1024;

  struct Options {
    std::size_t max_connections = 512;
    std::size_t max_calls_per_connection = 64;
    std::size_t max_in_flight = kMaxInFlight;
    std::chrono::milliseconds write_timeout{10'000};
  };

  explicit RpcServer(LogFn log = stderr_log());
  RpcServer(LogFn log, Options options);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // With a secret set (before serve), every connection must first call "RPC.Hello" with the secret as its
  // argument; a connection whose first frame is anything else, or the wrong secret, is closed unanswered.
  // The loopback TCP listeners of plug-ins use it: the manager hands each process its own secret.
  void set_hello_secret(std::string secret);

  // Fails for an empty or already registered name, or no methods.
  tools::platform::Status register_service(const std::string& name, Methods methods);

  // Accepts connections on the listener until shutdown() (then answers ok). Every accept failure is logged
  // as "rpc.Serve: accept:<error>"; after a transient one (no descriptors left, say) the loop backs off and
  // goes on; after one that leaves the listener unusable it goes on only with keep_accepting, otherwise
  // serve() returns the error. The listener is closed (its socket file removed) when serve() returns.
  tools::platform::Status serve(net::Socket listener, bool keep_accepting);

  // Stops accepting, closes every connection and waits for the running calls to end. Idempotent.
  void shutdown();

  // Connections being served now.
  std::size_t connections() const;
  tools::platform::Executor::Stats call_stats() const { return calls_.stats(); }

 private:
  struct Conn;
  void serve_conn(std::shared_ptr<Conn> conn);
  void run_call(const std::shared_ptr<Conn>& conn, uint64_t id, const std::string& frame, std::size_t m_off,
                std::size_t m_len, std::size_t a_off, std::size_t a_len);
  tools::platform::Result<std::string> dispatch(std::string_view method, std::string_view arg);
  void end_call(const std::shared_ptr<Conn>& conn);

  bool accept_hello(Conn& conn, const std::string& secret);

  LogFn log_;
  Options opt_;
  std::string hello_secret_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const Methods>, std::less<>> services_;
  std::set<std::shared_ptr<Conn>> conns_;
  int listener_fd_ = -1;
  bool stopping_ = false;
  int serving_ = 0;            // accept loops running
  std::size_t in_flight_ = 0;  // calls
  tools::platform::Executor conns_ex_;
  tools::platform::Executor calls_;
};

}  // namespace service
