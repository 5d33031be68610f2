#pragma once
// Logkeeper's HTTP router and server.

#include <memory>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "logkeeper/api/http/logs/logs.hpp"
#include "logkeeper/config/config.hpp"

namespace logkeeper::api::http {

struct RouterDeps {
  tools::http::Handler health_check;
  tools::http::Handler metrics;
  std::shared_ptr<logs::Handler> logs;
  std::shared_ptr<tools::middleware::AuthMiddleware> auth;
  std::shared_ptr<tools::logging::Logger> log;
};

// Access log and panic guard on every route, then the route table.
std::unique_ptr<tools::http::Engine> NewRouter(const RouterDeps& deps);

// The server settings from the http section (0 time-outs: none; 0 header size: the server's default).
tools::http::ServerSettings ServerSettings(const config::HttpConfig& cfg, std::shared_ptr<tools::logging::Logger> log);

// The OpenAPI document of the routes.
const char* swagger_document();

}  // namespace logkeeper::api::http
