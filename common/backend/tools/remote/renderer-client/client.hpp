#pragma once
// The renderer's client: a page rendered to a PNG or JPEG picture (RenderImage), or several pages into
// one zip archive (RenderZip). The renderer is found through the gateway ("renderer"). A page the
// renderer fails to render (any status but 200) is asked for again, up to three times in all; every
// failure reaches the caller as the ServiceError "bad gateway" / 502 (no title or message).

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::renderer_client {

using platform::Ctx;
using platform::Result;

struct RenderRequest {
  std::string key{};                // names the page's entry in a zip archive
  std::string url{};                // the page to open
  std::string type{};               // "png", "jpeg" or "jpg"
  std::string selector{};           // the element the renderer waits for
  std::optional<int64_t> height{};  // null: the renderer's own
  std::optional<int64_t> width{};
};

class RendererHTTPClient {
 public:
  virtual ~RendererHTTPClient() = default;
  // The picture's bytes; the stream belongs to the caller.
  virtual Result<std::unique_ptr<std::istream>> RenderImage(const Ctx& ctx, const RenderRequest& request) = 0;
  virtual Result<std::unique_ptr<std::istream>> RenderZip(const Ctx& ctx,
                                                          const std::vector<RenderRequest>& requests) = 0;
};
using RendererHTTPClientPtr = std::shared_ptr<RendererHTTPClient>;

// A missing HTTP client service, gateway client or options.log stops the process with "is nil!".
RendererHTTPClientPtr NewRendererHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                            gateway_client::GatewayDiscoveryWrapper::Options options);

// The JSON form of one request (keys in order; height and width null when absent).
std::string RenderRequestJSON(const RenderRequest& r);

}  // namespace tools::remote::renderer_client
