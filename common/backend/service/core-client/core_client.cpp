#include "common/backend/service/core-client/core_client.hpp"

#include <mutex>

namespace service::core_client {

using tools::platform::fail;
using tools::platform::Result;

namespace {
std::mutex g_mu;
std::shared_ptr<RpcClient> g_client;
}  // namespace

Result<std::shared_ptr<RpcClient>> getClient(const std::string& network, const std::string& address) {
  std::lock_guard l(g_mu);
  if (g_client && !g_client->broken()) return g_client;
  auto c = RpcClient::dial(network, address);
  if (!c) return fail(c.error());
  g_client = *c;  // replaces a broken one
  return g_client;
}

Result<bool> PushData(const tools::platform::Ctx& ctx, std::string token, bool complete, std::vector<DataItem> rows,
                      std::optional<int64_t> progress_total, std::optional<int64_t> progress_current,
                      const MsTransportLoadDataRequest& request) {
  CoreTransportPushDataRequest req;
  req.Token = std::move(token);
  req.Complete = complete;
  req.Rows = std::move(rows);
  req.ProgressTotal = progress_total;
  req.ProgressCurrent = progress_current;
  auto client = getClient(request.Network, request.Address);
  if (!client) return fail(client.error());
  auto rep =
      (*client)->call<CoreTransportPushDataResponse>(ctx, method_name(request.ServiceName, method::kPushData), req);
  if (!rep) return fail(rep.error());
  return rep->Stop;
}

void ResetClientForTests() {
  std::lock_guard l(g_mu);
  g_client.reset();
}

}  // namespace service::core_client
