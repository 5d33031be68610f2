#pragma once
// Calls a registered service found by discovery (registry look-up and live health check), with the
// gateway's module headers, on the general client (follows up to 10 redirects, bounded).

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/use-cases/discovery-use-cases/use_case.hpp"

namespace gateway::internal::remote::service_client {

using tools::platform::Result;

class Caller {
 public:
  Caller(std::shared_ptr<tools::http_client::Client> http, tools::http_client::Request req, tools::platform::Ctx ctx)
      : http_(std::move(http)), req_(std::move(req)), ctx_(std::move(ctx)) {}
  // Lets the caller add query parameters or headers to the prepared request.
  Caller& VisitRequest(const std::function<void(tools::http_client::Request&)>& fn) {
    fn(req_);
    return *this;
  }
  // Sends the request; a 200 answer is read into result, any other status leaves it untouched.
  tools::platform::Status Call(nlohmann::json& result);
  const tools::http_client::Request& request() const { return req_; }

 private:
  std::shared_ptr<tools::http_client::Client> http_;
  tools::http_client::Request req_;
  tools::platform::Ctx ctx_;
};

class Client {
 public:
  Client(std::shared_ptr<use_cases::discovery_use_cases::Interface> discovery,
         std::shared_ptr<tools::http_client::Client> http, remote_manager::ModuleCredentials creds);
  Result<Caller> GetCaller(const user_context::UserContext& ctx, const std::string& service, const std::string& path,
                           const nlohmann::json& payload = nullptr, std::string method = "");

 private:
  std::shared_ptr<use_cases::discovery_use_cases::Interface> discovery_;
  std::shared_ptr<tools::http_client::Client> http_;
  remote_manager::ModuleCredentials creds_;
};

}  // namespace gateway::internal::remote::service_client
