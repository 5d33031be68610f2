#include "common/backend/tools/remote/gateway-client/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/remote/exchange.hpp"

namespace tools::remote::gateway_client {

using platform::fail;

namespace {

// The registry path and the name joined as a cleaned path, each segment escaped.
std::string discovery_path(const std::string& name) {
  std::string p = tools::http::message::clean_path(std::string(kDiscoveryPath) + "/" + name);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i + 1);
    if (j == std::string::npos) j = p.size();
    out += '/';
    out += tools::http::message::path_escape(p.substr(i + 1, j - i - 1));
    i = j;
  }
  return out.empty() ? "/" : out;
}

class Client : public Interface {
 public:
  Client(HTTPClientServicePtr http, Config cfg, std::shared_ptr<tools::logging::Logger> log)
      : http_(std::move(http)), cfg_(std::move(cfg)), log_(tools::di::NotNil(std::move(log))) {}

  Result<ResponseDiscovery> Discovery(const Ctx& ctx, const std::string& name) override {
    auto url = ReplacePath(cfg_.DiscoveryAddress, discovery_path(name));
    if (!url) {
      log()->fatal(cfg_.DiscoveryAddress);
      return std::unexpected(url.error());
    }
    ResponseDiscovery out;
    auto r = SendJSON(ctx, http_->GetClient(), {.method = "GET", .url = *url, .on_success = DecodeInto(out)});
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail("gateway-client Discovery - unexpected response status: " + r->status_line());
    return out;
  }

  Result<std::string> GetManagerURL(const Ctx& ctx) override {
    auto url = ReplacePath(cfg_.DiscoveryAddress, discovery_path("manager"));
    if (!url) return std::unexpected(url.error());
    std::string back_url;
    auto r = SendJSON(ctx, http_->GetClient(),
                      {.method = "GET", .url = *url, .on_success = [&](std::string_view body) -> platform::Status {
                         struct BackURL {
                           std::string back_url;
                         } b;
                         try {
                           auto j = nlohmann::json::parse(body);
                           if (auto it = j.find("back_url"); it != j.end() && !it->is_null()) it->get_to(b.back_url);
                         } catch (const std::exception& e) {
                           return fail(std::string("json decode failed: ") + e.what());
                         }
                         back_url = std::move(b.back_url);
                         return {};
                       }});
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail("gateway-client Discovery - unexpected response status: " + r->status_line());
    return back_url;
  }

  bool Goodbye(const Ctx& ctx, const std::string& address, uint64_t id) override {
    auto url = ReplacePath(address, fmt::format("{}/{}", kDiscoveryPath, id));
    if (!url) {
      log()->fatal(address);
      return false;
    }
    http_client::Request req;
    req.method = "DELETE";
    req.url = *url;
    req.headers.set("Content-Type", "application/json");
    if (!cfg_.ModuleToken.empty()) req.headers.set("Module-Token", cfg_.ModuleToken);
    auto r = http_->GetClient().Do(ctx, std::move(req));
    if (!r) {
      log()->error(r.error().wrap("gateway-client Goodbye - failed to make request").what());
      return false;
    }
    if (r->status != 200) log()->warnf("gateway-client Goodbye - unexpected response status: {}", r->status_line());
    return true;
  }

  bool HealthCheck(const Ctx& ctx, const std::string& name) override {
    auto url = ReplacePath(cfg_.DiscoveryAddress, discovery_path(name));
    if (!url) {
      log()->fatal(cfg_.DiscoveryAddress);
      return false;
    }
    auto r = http_->GetClient().get(ctx, *url);
    if (!r) {
      log()->warnf("GatewayClient HealthCheck({}) error during request gateway discovery: {}", name, r.error().what());
      return false;
    }
    return r->status == 200;
  }

  std::pair<bool, uint64_t> Hello(const Ctx& ctx, const std::string& address, const RoleModel& role_model) override {
    auto url = ReplacePath(address, kDiscoveryPath);
    if (!url) {
      log()->fatal(address);
      return {false, 0};
    }
    Request rec;
    rec.front_url = cfg_.FrontURL;
    rec.back_url = cfg_.BackURL;
    rec.version = cfg_.Version;
    rec.name = cfg_.Name;
    rec.display_name = cfg_.DisplayName;
    rec.service_type = cfg_.ModuleKey;
    rec.role_model = role_model;
    log()->debugf("Trying to register in service discovery with url: {}", *url);
    Response out;
    http_client::Headers headers;
    if (!cfg_.ModuleToken.empty()) headers.set("Module-Token", cfg_.ModuleToken);
    auto r = SendJSON(ctx, http_->GetClient(),
                      {.method = "POST",
                       .url = *url,
                       .headers = std::move(headers),
                       .json_body = nlohmann::ordered_json(rec).dump(),
                       .on_success = DecodeInto(out)});
    if (!r) {
      // Cut short by the end of the run (a stop, also during the start-up): no failure of the registry.
      if (ctx.done()) {
        log()->infof("Fail to register in service discovery, err: {}", r.error().what());
      } else {
        log()->errorf("Fail to register in service discovery, err: {}", r.error().what());
      }
      return {false, 0};
    }
    return {r->status == 200, out.uuid};
  }

 private:
  const std::shared_ptr<tools::logging::Logger>& log() const { return log_; }

  HTTPClientServicePtr http_;
  Config cfg_;
  std::shared_ptr<tools::logging::Logger> log_;
};

}  // namespace

InterfacePtr NewClient(HTTPClientServicePtr http, Config config, std::shared_ptr<tools::logging::Logger> log) {
  tools::di::NotNil(http);
  return std::make_shared<Client>(std::move(http), std::move(config), std::move(log));
}

}  // namespace tools::remote::gateway_client
