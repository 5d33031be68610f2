#include "common/backend/tools/remote/datashaper-client/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/remote/exchange.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::datashaper_client {

using gateway_client::GatewayDiscoveryWrapper;
using platform::fail;
namespace se = tools::server_errors;

namespace {

constexpr const char* kScripts = "api/v1/py-script/";

platform::Error unreachable() { return se::ServiceError(se::kBadGateway, "", "", 502).error(); }

class Client : public Interface {
 public:
  Client(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, std::string name,
         GatewayDiscoveryWrapper::Options opts, std::string token)
      : http_(std::move(http)),
        name_(std::move(name)),
        token_(std::move(token)),
        datashaper_(std::move(gateway), "datashaper", std::move(opts)) {}

  Status CloseScript(const Ctx& ctx, const std::string& uid) override {
    std::nullptr_t none;
    auto r = send(ctx, "DELETE", kScripts + tools::http::message::path_escape(uid), std::nullopt, none);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("CloseScript return status code: {}", r->status_line()));
    return {};
  }

  Result<std::vector<ExecScriptResult>> ExecScript(const Ctx& ctx, const std::string& uid, const std::string& function,
                                                   const std::vector<std::vector<nlohmann::json>>& args) override {
    nlohmann::ordered_json body{{"function", function}, {"args", nlohmann::ordered_json::array()}};
    for (const auto& call : args) {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& v : call) a.push_back(nlohmann::ordered_json::parse(v.dump()));
      body["args"].push_back(std::move(a));
    }
    ExecScriptResponse out;
    std::string error_body;
    auto r = send(ctx, "POST", kScripts + tools::http::message::path_escape(uid), body.dump(), out, &error_body);
    if (!r) return std::unexpected(r.error());
    if (r->status == 400) {
      // Datashaper refused the call (past its time limit, an answer past its size bound, arguments it cannot
      // pass on): its reason is the answer's error text.
      auto j = nlohmann::json::parse(error_body, nullptr, false);
      std::string reason = j.is_object() ? j.value("error", std::string()) : std::string();
      if (reason.empty() && j.is_object()) reason = j.value("message", std::string());
      if (!reason.empty())
        return std::unexpected(
            se::BadRequest(reason, platform::Error(fmt::format("ExecScript return status code: {}", r->status_line())))
                .error());
    }
    if (r->status != 200) return fail(fmt::format("ExecScript return status code: {}", r->status_line()));
    return std::move(out.results);
  }

  Result<OpenScriptResponse> OpenScript(const Ctx& ctx, const std::string& py_code) override {
    OpenScriptResponse out;
    auto r = send(ctx, "POST", kScripts, nlohmann::ordered_json{{"pyCode", py_code}}.dump(), out);
    if (!r) return std::unexpected(r.error());
    if (r->status == 200) return out;
    if (r->status == 400 || r->status == 404) {
      ErrorResponse er;
      if (auto st = DecodeInto(er)(r->body); !st) return std::unexpected(st.error());
      return std::unexpected(
          se::ServiceError(se::kBadRequest, "Bad request", er.error, 400).with_source(platform::Error("")).error());
    }
    return fail(std::to_string(r->status));
  }

 private:
  // Runs one request through the discovery wrapper; the answer of the attempt that got one.
  template <class T>
  Result<http_client::Response> send(const Ctx& ctx, const char* method, std::string path,
                                     std::optional<std::string> body, T& out, std::string* error_body = nullptr) {
    http_client::Headers headers{{"Module-Name", name_}};
    if (!token_.empty()) headers.set("Module-Token", token_);
    auto kept = SendToService(
        ctx, datashaper_, http_->GetClient(),
        {.method = method, .path = std::move(path), .headers = std::move(headers), .json_body = std::move(body)}, out,
        error_body);
    if (!kept) return std::unexpected(unreachable());
    return std::move(*kept);
  }

  HTTPClientServicePtr http_;
  std::string name_;
  std::string token_;
  GatewayDiscoveryWrapper datashaper_;
};

}  // namespace

InterfacePtr NewClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, std::string module_name,
                       GatewayDiscoveryWrapper::Options options, std::string module_token) {
  tools::di::NotNil(http);
  tools::di::NotNil(gateway);
  return std::make_shared<Client>(std::move(http), std::move(gateway), std::move(module_name), std::move(options),
                                  std::move(module_token));
}

}  // namespace tools::remote::datashaper_client
