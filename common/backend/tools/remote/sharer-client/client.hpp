#pragma once
// Share links of the calling module, kept by the manager: create, read, change, renew the address of
// and delete a link on behalf of a user. The manager is found through the gateway ("manager"); every
// request carries Module-Name and Module-Token.
//
// Failures: an unreachable manager is the ServiceError "bad gateway" / "Manager can't be reached" / 502;
// any status other than 200 is a RemoteError with that status and the manager's error object as its body
// (empty below 400), so the caller can pass both on to its own client.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"

namespace tools::remote::sharer_client {

using manager_client::ShareRequest;
using manager_client::ShareResponse;
using platform::Ctx;
using platform::Result;
using platform::Status;

class SharerHTTPClient {
 public:
  virtual ~SharerHTTPClient() = default;
  virtual Status Delete(const Ctx& ctx, uint64_t user_id, int64_t space, uint64_t source_id) = 0;
  virtual Result<ShareResponse> GetSharedInfo(const Ctx& ctx, uint64_t user_id, int64_t space, uint64_t source_id) = 0;
  virtual Result<ShareResponse> Share(const Ctx& ctx, uint64_t user_id, const ShareRequest& request) = 0;
  virtual Result<ShareResponse> Update(const Ctx& ctx, uint64_t user_id, int64_t space, uint64_t source_id,
                                       const ShareRequest& request) = 0;
  virtual Result<ShareResponse> UpdateURL(const Ctx& ctx, uint64_t user_id, int64_t space, uint64_t source_id,
                                          const ShareRequest& request) = 0;
};
using SharerHTTPClientPtr = std::shared_ptr<SharerHTTPClient>;

// A missing HTTP client service, gateway client or options.log stops the process with "is nil!".
SharerHTTPClientPtr NewSharedHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                        std::string module_name, std::string shared_secret_key,
                                        gateway_client::GatewayDiscoveryWrapper::Options options);

}  // namespace tools::remote::sharer_client
