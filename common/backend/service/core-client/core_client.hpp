#pragma once
// The plug-in's push client: one RPC connection to the manager's push server, owned by the plug-in's
// handlers and shared by every load they run (their calls are multiplexed on it). It is opened by the first
// push and kept; once its connection has broken, the next push opens a new one.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/service/rpc_client.hpp"

namespace service::core_client {

// How long a load waits for the manager's answer to one pushed chunk (the manager's own cut-off of a
// plug-in call is as long).
inline constexpr std::chrono::seconds kPushAnswerTimeout{300};

class CoreClient {
 public:
  CoreClient() = default;
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  // The connection already open (whatever network and address are asked for now), else a new one. A failed
  // dial keeps nothing, so the next call dials again; a broken connection is replaced.
  tools::platform::Result<std::shared_ptr<RpcClient>> connection(const std::string& network,
                                                                 const std::string& address);

  // Pushes one chunk of the load to "<ServiceName>.PushData" at the request's Network and Address and waits
  // for the answer until ctx ends (a load passes a context bounded by kPushAnswerTimeout per chunk). Answers
  // the manager's stop flag, or an error (the load then ends).
  tools::platform::Result<bool> PushData(const tools::platform::Ctx& ctx, std::string token, bool complete,
                                         std::vector<DataItem> rows, std::optional<int64_t> progress_total,
                                         std::optional<int64_t> progress_current,
                                         const MsTransportLoadDataRequest& request);

 private:
  std::mutex m_;
  std::shared_ptr<RpcClient> client_;
};

}  // namespace service::core_client
