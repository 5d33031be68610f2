/*
 * Sends chunks of rows to the manager over one cached RPC connection. PushData fills the request,
 * obtains the connection and makes the call. The mutex covers only obtaining the connection, so
 * calls from several threads can overlap.
 */
#include "common/backend/service/core-client/core_client.hpp"

namespace service::core_client {

using tools::platform::fail;
using tools::platform::Result;

Result<std::shared_ptr<RpcClient>> CoreClient::connection(const std::string& network, const std::string& address) {
  // Held across the dial too, so threads arriving together wait and then share the client that the
  // first of them opened.
  std::lock_guard l(m_);
  if (client_ && !client_->broken()) return client_;
  auto c = RpcClient::dial(network, address);
  if (!c) return fail(c.error());
  // A caller still holding the old shared_ptr keeps that client alive.
  client_ = *c;  // replaces a broken one
  return client_;
}

Result<bool> CoreClient::PushData(const tools::platform::Ctx& ctx, std::string token, bool complete,
                                  std::vector<DataItem> rows, std::optional<int64_t> progress_total,
                                  std::optional<int64_t> progress_current, const MsTransportLoadDataRequest& request) {
  CoreTransportPushDataRequest req;
  req.Token = std::move(token);
  req.Complete = complete;
  req.Rows = std::move(rows);
  req.ProgressTotal = progress_total;
  req.ProgressCurrent = progress_current;
  auto client = connection(request.Network, request.Address);
  if (!client) return fail(client.error());
  auto rep =
      (*client)->call<CoreTransportPushDataResponse>(ctx, method_name(request.ServiceName, method::kPushData), req);
  if (!rep) return fail(rep.error());
  return rep->Stop;
}

}  // namespace service::core_client
