/*
 * Posts page-rendering requests as JSON to the renderer and hands the answer back as a stream.
 * Both public calls serialize their input and go through one private method, which lets the
 * gateway wrapper supply the base address and run the attempts. Whatever goes wrong inside an
 * attempt is reduced to the same 502 error for the caller.
 */
#include "common/backend/tools/remote/renderer-client/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/exchange.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::renderer_client {

using gateway_client::GatewayDiscoveryWrapper;
using platform::fail;
namespace se = tools::server_errors;

namespace {

// The ordered JSON type keeps the keys in the order written here; the plain one would sort them.
nlohmann::ordered_json to_ojson(const RenderRequest& r) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  return nlohmann::ordered_json{
      {"key", r.key},         {"url", r.url}, {"type", r.type}, {"selector", r.selector}, {"height", opt(r.height)},
      {"width", opt(r.width)}};
}

class Client : public RendererHTTPClient {
 public:
  Client(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, GatewayDiscoveryWrapper::Options opts)
      : http_(std::move(http)), renderer_(std::move(gateway), "renderer", std::move(opts)) {}

  Result<std::unique_ptr<std::istream>> RenderImage(const Ctx& ctx, const RenderRequest& request) override {
    return render(ctx, "render-file", to_ojson(request).dump());
  }
  Result<std::unique_ptr<std::istream>> RenderZip(const Ctx& ctx, const std::vector<RenderRequest>& requests) override {
    // Starting from an explicit array makes an empty request list go out as "[]"; a default value
    // would be sent as "null".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : requests) list.push_back(to_ojson(r));
    return render(ctx, "render-zip", list.dump());
  }

 private:
  Result<std::unique_ptr<std::istream>> render(const Ctx& ctx, const char* route, std::string body) {
    std::string bytes;
    auto st = renderer_.Do(ctx, [&](const Ctx& c, const std::string& base) -> GatewayDiscoveryWrapper::Outcome {
      auto url = ServiceURL(base, route);
      if (!url) return {true, std::unexpected(url.error())};
      http_client::Request req;
      req.method = "POST";
      req.url = *url;
      req.headers.set("Content-Type", "application/json");
      // Copied, not moved: the lambda can run up to three times, and a later attempt needs the
      // same body.
      req.body = body;
      auto r = http_->GetClient().Do(c, std::move(req));
      if (!r) return {true, std::unexpected(r.error())};
      if (r->status != 200) return {true, fail(fmt::format("{}, body: {}", r->status_line(), r->body))};
      // Filled only on a 200, so a failed attempt leaves nothing behind for the next one.
      bytes = std::move(r->body);
      return {false, {}};
    });
    // The last attempt's error, which may quote the renderer's body, is dropped here.
    if (!st) return std::unexpected(se::ServiceError(se::kBadGateway, "", "", 502).error());
    // The stream owns the bytes, so it stays valid after this call and after the client is gone.
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(bytes)));
  }

  HTTPClientServicePtr http_;
  GatewayDiscoveryWrapper renderer_;
};

}  // namespace

std::string RenderRequestJSON(const RenderRequest& r) { return to_ojson(r).dump(); }

RendererHTTPClientPtr NewRendererHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                            GatewayDiscoveryWrapper::Options options) {
  // Both checks must come before the moves below, which leave these pointers empty.
  tools::di::NotNil(http);
  tools::di::NotNil(gateway);
  return std::make_shared<Client>(std::move(http), std::move(gateway), std::move(options));
}

}  // namespace tools::remote::renderer_client
