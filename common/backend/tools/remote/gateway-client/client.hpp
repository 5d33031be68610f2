#pragma once
// The client of the gateway's service registry: register this service (Hello), remove the registration
// (Goodbye), look another service up by name (Discovery, HealthCheck, GetManagerURL). Hello and Goodbye
// carry the module token of the configuration in Module-Token. Stateless besides
// its configuration; safe for concurrent use. Log lines go to the application log.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/records.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::gateway_client {

using platform::Ctx;
using platform::Result;

// The registry's routes on the gateway (whatever path an address has is replaced).
inline constexpr const char* kDiscoveryPath = "/proxy/gateway/api/v1/discovery";

class Interface {
 public:
  virtual ~Interface() = default;
  // The registry's record of the service; a status other than 200 is the error
  // "gateway-client Discovery - unexpected response status: <status>".
  virtual Result<ResponseDiscovery> Discovery(const Ctx& ctx, const std::string& name) = 0;
  // The manager's back_url.
  virtual Result<std::string> GetManagerURL(const Ctx& ctx) = 0;
  // True when the request reached the gateway.
  virtual bool Goodbye(const Ctx& ctx, const std::string& address, uint64_t id) = 0;
  // True when the gateway knows the service and finds it healthy.
  virtual bool HealthCheck(const Ctx& ctx, const std::string& name) = 0;
  // (registered, identifier): registered only on status 200.
  virtual std::pair<bool, uint64_t> Hello(const Ctx& ctx, const std::string& address, const RoleModel& role_model) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

// A missing HTTP client service stops the process with "is nil!". An address that does not parse as a
// URL is a configuration fault: Hello, Goodbye, Discovery and HealthCheck stop the process (fatal line
// with the address). log: the caller's log (a missing one stops the process with "is nil!").
InterfacePtr NewClient(HTTPClientServicePtr http, Config config, std::shared_ptr<tools::logging::Logger> log);

}  // namespace tools::remote::gateway_client
