#pragma once
// The RPC client of the plug-in runtime: one connection, any number of calls outstanding at once from any
// threads, each matched to its answer by sequence number. A reader thread completes the calls. When the
// connection breaks (or close() is called) every outstanding call fails with the cause and every later
// call fails at once with "connection is shut down". Every call takes a Ctx and stops waiting when it ends
// (its deadline passes or it is cancelled) with the Ctx's error; the answer that comes later is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/socket.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

inline constexpr const char* kErrShutdown = "connection is shut down";

class RpcClient {
 public:
  static tools::platform::Result<std::shared_ptr<RpcClient>> dial(std::string_view network, std::string_view address);
  // The same, then the handshake of a server that requires one (RpcServer::set_hello_secret), waiting at
  // most hello_timeout for its answer. An empty secret dials without a handshake.
  static tools::platform::Result<std::shared_ptr<RpcClient>> dial(
      std::string_view network, std::string_view address, std::string_view secret,
      std::chrono::milliseconds hello_timeout = std::chrono::seconds(5));
  explicit RpcClient(net::Socket sock);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls "<service>.<method>" with the argument written by write_arg; answers the reply's encoded bytes.
  tools::platform::Result<std::string> call_raw(const tools::platform::Ctx& ctx, std::string_view method,
                                                const std::function<void(msgpack::Writer&)>& write_arg);
  template <class Reply, class Arg>
  tools::platform::Result<Reply> call(const tools::platform::Ctx& ctx, std::string_view method, const Arg& arg) {
    auto raw = call_raw(ctx, method, [&arg](msgpack::Writer& w) { codec::encode(w, arg); });
    if (!raw) return std::unexpected(std::move(raw).error());
    auto rep = codec::from_bytes<Reply>(*raw);
    if (!rep) return tools::platform::fail(fmt::format("rpc: decode reply of {}: {}", method, rep.error().what()));
    return rep;
  }

  // Closes the connection: outstanding calls fail, later calls get "connection is shut down".
  void close();
  // The connection is broken or closed.
  bool broken() const { return broken_.load(); }

 private:
  struct Slot {
    std::optional<tools::platform::Result<std::string>> answer;
  };
  void read_loop();
  void fail_all(const std::string& why);

  net::Socket sock_;
  std::mutex write_mu_;
  std::mutex m_;
  std::condition_variable_any answered_;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending_;
  uint64_t next_id_ = 1;
  std::atomic<bool> broken_{false};
  std::atomic<bool> closing_{false};
  std::jthread reader_;
};

}  // namespace service
