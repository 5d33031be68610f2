#pragma once
// The gateway's request chain and route table.

#include <memory>

#include "common/backend/tools/http/engine.hpp"
#include "gateway/api/v1/discovery/handler.hpp"
#include "gateway/api/v1/info/handler.hpp"
#include "gateway/api/v1/middleware/middleware.hpp"
#include "gateway/api/v1/proxy/proxy.hpp"

namespace gateway::api {

struct Handlers {
  std::shared_ptr<v1::discovery::Handler> discovery;
  std::shared_ptr<v1::info::Handler> info;
  std::shared_ptr<v1::proxy::Interface> proxy;
  std::shared_ptr<v1::middleware::ExecutionTimeEnd> timeEnd;
  std::shared_ptr<v1::middleware::RecoveryMiddleware> recovery;
  std::shared_ptr<const tools::http::TrustedProxies> trusted;
  // The module token that registry writes carry in Module-Token (the services' shared secret).
  std::string module_token;
  std::shared_ptr<tools::logging::Logger> log;
  // The Prometheus text of GET /metrics.
  std::function<std::string()> metrics;
};

void RegisterHandlers(tools::http::Engine& e, const Handlers& h);

}  // namespace gateway::api
