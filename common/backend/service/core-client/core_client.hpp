#pragma once
// The plug-in's push client: one RPC connection to the manager's push server per plug-in process, shared
// by every load the process runs (their calls are multiplexed on it). It is opened by the first push and
// kept; once its connection has broken, the next push opens a new one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/service/rpc_client.hpp"

namespace service::core_client {

// The process's client: the one already open (whatever network and address are asked for now), else a new
// connection. A failed dial keeps nothing, so the next call dials again.
tools::platform::Result<std::shared_ptr<RpcClient>> getClient(const std::string& network, const std::string& address);

// How long a load waits for the manager's answer to one pushed chunk (the manager's own cut-off of a
// plug-in call is as long).
inline constexpr std::chrono::seconds kPushAnswerTimeout{300};

// Pushes one chunk of the load to "<ServiceName>.PushData" at the request's Network and Address and waits
// for the answer until ctx ends (a load passes a context bounded by kPushAnswerTimeout per chunk). Answers
// the manager's stop flag, or an error (the load then ends).
tools::platform::Result<bool> PushData(const tools::platform::Ctx& ctx, std::string token, bool complete,
                                       std::vector<DataItem> rows, std::optional<int64_t> progress_total,
                                       std::optional<int64_t> progress_current,
                                       const MsTransportLoadDataRequest& request);

// Forgets the process's client (tests).
void ResetClientForTests();

}  // namespace service::core_client
