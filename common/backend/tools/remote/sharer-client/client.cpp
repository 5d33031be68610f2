/*
 * Turns each sharing operation into one HTTP request to the manager and its answer into a
 * ShareResponse or an error. The public methods differ in verb, path and body; they all go through
 * run, which adds the module's headers, sends through the gateway-backed wrapper and maps
 * failures. The factory at the end checks its pointers before it builds the client, since run
 * dereferences the HTTP service without a check.
 */
#include "common/backend/tools/remote/sharer-client/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/exchange.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::sharer_client {

using gateway_client::GatewayDiscoveryWrapper;

namespace {

// The path has no leading slash, as it is joined to the manager's base URL. User 4, space 3,
// source 8 gives "api/module/v1/sharing/user/4/space/3/source/8". The space is signed, unlike the
// two ids.
std::string link_path(uint64_t user, int64_t space, uint64_t source) {
  return fmt::format("api/module/v1/sharing/user/{}/space/{}/source/{}", user, space, source);
}

class Client : public SharerHTTPClient {
 public:
  Client(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, std::string name, std::string secret,
         GatewayDiscoveryWrapper::Options opts)
      : http_(std::move(http)),
        name_(std::move(name)),
        secret_(std::move(secret)),
        manager_(std::move(gateway), "manager", std::move(opts)) {}

  // The decoded answer is dropped, so a 200 with an empty body counts as success.
  Status Delete(const Ctx& ctx, uint64_t user, int64_t space, uint64_t source) override {
    auto r = run(ctx, "DELETE", link_path(user, space, source), std::nullopt);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Result<ShareResponse> GetSharedInfo(const Ctx& ctx, uint64_t user, int64_t space, uint64_t source) override {
    return run(ctx, "GET", link_path(user, space, source), std::nullopt);
  }
  // The path names just the user; the space and source of a new link travel inside the request
  // body.
  Result<ShareResponse> Share(const Ctx& ctx, uint64_t user, const ShareRequest& request) override {
    return run(ctx, "POST", fmt::format("api/module/v1/sharing/user/{}", user), body(request));
  }
  Result<ShareResponse> Update(const Ctx& ctx, uint64_t user, int64_t space, uint64_t source,
                               const ShareRequest& request) override {
    return run(ctx, "PUT", link_path(user, space, source), body(request));
  }
  Result<ShareResponse> UpdateURL(const Ctx& ctx, uint64_t user, int64_t space, uint64_t source,
                                  const ShareRequest& request) override {
    return run(ctx, "POST", link_path(user, space, source) + "/update-url", body(request));
  }

 private:
  // ordered_json keeps the members in the order they were written, where plain json would sort the
  // keys. The parentheses matter too: braces could wrap the value in an array.
  static std::string body(const ShareRequest& r) { return nlohmann::ordered_json(r).dump(); }

  // A json_body of nullopt sends no body, as GetSharedInfo and Delete do.
  Result<ShareResponse> run(const Ctx& ctx, const char* method, const std::string& path,
                            std::optional<std::string> json_body) {
    ShareResponse out;
    // Filled by SendToService beside out, so a refusal's body is still at hand when the status is
    // checked below.
    std::string error_body;
    auto kept = SendToService(ctx, manager_, http_->GetClient(),
                              {.method = method,
                               .path = path,
                               .headers = {{"Module-Name", name_}, {"Module-Token", secret_}},
                               .json_body = std::move(json_body)},
                              out, &error_body);
    // No result at all means that no answer came from the manager; this must be tested before
    // kept->status is read.
    if (!kept) return std::unexpected(manager_client::ManagerUnreachable());
    // Even another 2xx is an error here: a 201 becomes a RemoteError with status 201.
    if (kept->status != 200) {
      return std::unexpected(tools::server_errors::RemoteError(kept->status, error_body).error());
    }
    return out;
  }

  HTTPClientServicePtr http_;
  std::string name_;
  std::string secret_;
  GatewayDiscoveryWrapper manager_;
};

}  // namespace

SharerHTTPClientPtr NewSharedHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                        std::string module_name, std::string shared_secret_key,
                                        GatewayDiscoveryWrapper::Options options) {
  tools::di::NotNil(http);
  tools::di::NotNil(gateway);
  return std::make_shared<Client>(std::move(http), std::move(gateway), std::move(module_name),
                                  std::move(shared_secret_key), std::move(options));
}

}  // namespace tools::remote::sharer_client
