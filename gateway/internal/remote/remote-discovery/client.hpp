#pragma once
// The health check of one registered service: GET /api/health-check on its back URL must answer 200.

#include <memory>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace gateway::internal::remote::remote_discovery {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual tools::platform::Status Check(const tools::platform::Ctx& ctx, const std::string& back_url) = 0;
};

class Client final : public Interface {
 public:
  // http: the shared client that follows no redirects (its connect and total bounds apply).
  explicit Client(std::shared_ptr<tools::http_client::Client> http);
  tools::platform::Status Check(const tools::platform::Ctx& ctx, const std::string& back_url) override;

 private:
  std::shared_ptr<tools::http_client::Client> HttpClient_;
};

}  // namespace gateway::internal::remote::remote_discovery
