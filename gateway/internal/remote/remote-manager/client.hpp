#pragma once
// The gateway's client of the manager's module endpoints; GetStats also polls any service's metrics.
// Every call uses the shared client that follows no redirects, within its connect and total bounds.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/request.hpp"

namespace gateway::internal::remote::remote_manager {

using tools::platform::Result;

struct ModulesWithAccessResponse {
  std::vector<std::string> module_names;
  bool super_user = false;
};

struct StatDesc {
  double cpu = 0;
  double memory = 0;
};

struct UserLogsRequest {
  std::vector<std::string> module_names;
  std::int64_t limit = 0;
};

// The module credentials of the gateway's calls.
struct ModuleCredentials {
  std::string name = "gateway";
  std::string token;  // shared_secret_key
};

// Every call runs under the caller's context (its deadline and cancellation reach the request).
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<ModulesWithAccessResponse> GetModulesWithAccess(const tools::platform::Ctx& ctx,
                                                                 const std::string& base_url,
                                                                 const tools::http::Request& incoming) = 0;
  virtual Result<bool> CheckLogsAccess(const tools::platform::Ctx& ctx, const std::string& base_url,
                                       const tools::http::Request& incoming) = 0;
  virtual Result<StatDesc> GetStats(const tools::platform::Ctx& ctx, const std::string& base_url) = 0;
  virtual Result<nlohmann::json> GetInfo(const tools::platform::Ctx& ctx, const std::string& base_url) = 0;
  // The answer's body (read whole: the client holds no open streams).
  virtual Result<std::string> GetUsersLogs(const tools::platform::Ctx& ctx, const std::string& base_url,
                                           const UserLogsRequest& req) = 0;
  virtual Result<std::string> GetPluginsInfo(const tools::platform::Ctx& ctx, const std::string& base_url) = 0;
};

std::shared_ptr<Interface> NewClient(std::shared_ptr<tools::http_client::Client> http, ModuleCredentials creds);

// The module headers: Module-Name and Module-Token.
tools::http::Headers module_headers(const ModuleCredentials& creds);
// The user credentials of an incoming request: Token and Authorization (empty when absent) and the
// cookie token when it has a value.
tools::http::Headers user_credentials(const tools::http::Request& incoming);

}  // namespace gateway::internal::remote::remote_manager
