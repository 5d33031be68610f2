#pragma once
// Test helpers for the source plug-ins: the plug-in executable started as the manager starts it, a client of
// its RPC, and a push receiver ("CORE") that keeps every chunk. Header-only; used by tests only.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/backend/service/core_server.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace source_plugins::testing {

// bin/<name> in the build folder above the working folder.
inline std::string executable(const std::string& name) {
  for (auto dir = std::filesystem::current_path(); !dir.empty(); dir = dir.parent_path()) {
    auto p = dir / "bin" / name;
    if (std::filesystem::exists(p)) return p.string();
    if (dir == dir.parent_path()) break;
  }
  return "bin/" + name;
}

template <class F>
bool eventually(F f, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A client of the plug-in's RPC socket, or null if nothing answers there within 20 s. The socket file
// appears when the plug-in binds it, a moment before it listens: dial until it answers.
inline std::shared_ptr<service::RpcClient> dial_when_listening(const std::string& sock) {
  std::shared_ptr<service::RpcClient> client;
  (void)eventually([&] {
    if (!std::filesystem::exists(sock)) return false;
    auto c = service::RpcClient::dial("unix", sock);
    if (c) client = *c;
    return client != nullptr;
  });
  return client;
}

// The plug-in running "run --network unix --address <dir>/p-<name>.sock --name <name>".
class PluginProcess {
 public:
  explicit PluginProcess(const std::string& name) : name_(name) {
    sock_ = dir_.file("p-" + name + ".sock");
    child_.emplace(
        std::vector<std::string>{executable(name), "run", "--network", "unix", "--address", sock_, "--name", name},
        dir_.file("stderr"));
    client_ = dial_when_listening(sock_);
  }
  ~PluginProcess() { child_->kill(); }
  bool ok() const { return client_ != nullptr; }
  template <class Reply, class Arg>
  tools::platform::Result<Reply> call(const std::string& method, const Arg& arg) {
    return client_->call<Reply>(::tools::testing::test_ctx(), name_ + "." + method, arg);
  }
  std::string log() const { return service::test_plugin::read_file(dir_.file("stderr")); }
  const service::test_plugin::TempDir& dir() const { return dir_; }

 private:
  std::string name_;
  service::test_plugin::TempDir dir_;
  std::string sock_;
  std::optional<service::test_plugin::Child> child_;
  std::shared_ptr<service::RpcClient> client_;
};

// A CORE push server that keeps the chunks; answers stop to the last one, or to chunk `stop_at`.
class Receiver : public service::CoreHandlers {
 public:
  explicit Receiver(std::string path) : path_(std::move(path)) {}
  std::mutex mu;
  std::vector<service::CoreTransportPushDataRequest> chunks;
  std::atomic<bool> done{false};
  int stop_at = 0;
  tools::platform::Result<bool> PushData(service::CoreTransportPushDataRequest r) override {
    std::lock_guard l(mu);
    bool last = r.Complete;
    chunks.push_back(std::move(r));
    if (last) done = true;
    return last || (stop_at > 0 && static_cast<int>(chunks.size()) == stop_at);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Serves a Receiver until destroyed.
class CoreServer {
 public:
  explicit CoreServer(std::shared_ptr<Receiver> r) : r_(std::move(r)) {
    th_ = std::thread([this] {
      service::CoreListenOptions o;
      o.server = &server_;
      o.exit_on_listen_failure = false;
      o.on_listening = [this] { up_ = true; };
      (void)service::CoreListen("unix", r_->path(), "CORE", r_, service::stderr_log(), o);
    });
    eventually([&] { return up_.load(); });
  }
  ~CoreServer() {
    server_.shutdown();
    th_.join();
  }
  service::MsTransportLoadDataRequest load(std::vector<service::FieldValue> connect, std::string sql,
                                           int64_t limit) const {
    return load_with(std::move(connect), {{"sql", std::move(sql), {}}}, limit);
  }
  service::MsTransportLoadDataRequest load_with(std::vector<service::FieldValue> connect,
                                                std::vector<service::FieldValue> query, int64_t limit) const {
    service::MsTransportLoadDataRequest req;
    req.ConnectFields = std::move(connect);
    req.QueryFields = std::move(query);
    req.Network = "unix";
    req.Address = r_->path();
    req.ServiceName = "CORE";
    req.Token = "tok";
    req.Limit = limit;
    return req;
  }

 private:
  std::shared_ptr<Receiver> r_;
  service::RpcServer server_;
  std::atomic<bool> up_{false};
  std::thread th_;
};

// A source plug-in started as the manager starts it, with a push receiver: its calls, its loads and the
// chunks they pushed. The plug-in starts when the harness is made, so whatever its environment needs is set
// before (a harness of a kind of plug-in holds that first).
class PluginHarness {
 public:
  explicit PluginHarness(const std::string& name)
      : plugin_(name), receiver_(std::make_shared<Receiver>(core_dir_.file("CORE.sock"))), core_(receiver_) {}

  bool ok() const { return plugin_.ok(); }
  PluginProcess& plugin() { return plugin_; }
  Receiver& receiver() { return *receiver_; }

  template <class Reply, class Arg>
  tools::platform::Result<Reply> call(const std::string& method, const Arg& arg) {
    return plugin_.call<Reply>(method, arg);
  }
  service::MsTransportLoadDataRequest request(std::vector<service::FieldValue> connect,
                                              std::vector<service::FieldValue> query,
                                              std::vector<service::ColumnInfo> columns, int64_t limit,
                                              const std::string& token) const {
    auto r = core_.load_with(std::move(connect), std::move(query), limit);
    r.Columns = std::move(columns);
    r.Token = token;
    return r;
  }
  tools::platform::Status start(const service::MsTransportLoadDataRequest& r) {
    auto st = plugin_.call<std::string>("LoadData", r);
    if (!st) return tools::platform::fail(st.error());
    return {};
  }
  // The chunks of a load so far.
  std::vector<service::CoreTransportPushDataRequest> chunks(const std::string& token) {
    std::lock_guard l(receiver_->mu);
    std::vector<service::CoreTransportPushDataRequest> out;
    for (const auto& c : receiver_->chunks)
      if (c.Token == token) out.push_back(c);
    return out;
  }
  // Waits (bounded) for the load's last chunk, Complete or carrying Error, and answers all its chunks.
  std::vector<service::CoreTransportPushDataRequest> until_end(const std::string& token) {
    std::vector<service::CoreTransportPushDataRequest> got;
    (void)eventually([&] {
      got = chunks(token);
      return !got.empty() && (got.back().Complete || got.back().Error);
    });
    return got;
  }

 private:
  PluginProcess plugin_;
  service::test_plugin::TempDir core_dir_;
  std::shared_ptr<Receiver> receiver_;
  CoreServer core_;
};

// The number of rows of each chunk.
inline std::vector<std::size_t> chunk_sizes(const std::vector<service::CoreTransportPushDataRequest>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.Rows.size());
  return out;
}

}  // namespace source_plugins::testing
