#pragma once
// The manager's HTTP surface: the client API under /api/v1, the module API under /api/module/v1, the
// service endpoints, the OpenAPI page and the debug page, each route with its access steps.
//
//   RouterDependencies deps{...};
//   std::vector<Route> routes = bind(health, health_check_routes());  // and every module's routes
//   auto router = NewRouter(std::move(deps), std::move(routes));
//   tools::http::Server server(router->engine(), settings);
//
// The routes are registered as given (route.hpp, routes.hpp), the service endpoints before the
// authentication steps; a route not built answers 501 with a ServiceError naming it. routes() lists every
// route (method, path, access label, name, built or not) in registration order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/api/http/route.hpp"

namespace manager::api::http {

using ::tools::http::Context;

struct RouteInfo {
  std::string method;
  std::string path;
  std::string label;    // "user or share (GET) + right 4", "none", ...
  std::string handler;  // "client-api/dataset Get"
  bool built = true;    // false: answers 501 (not implemented)
  bool upload = false;  // reads bodies up to the upload limit
};

struct RouterDependencies {
  std::shared_ptr<middleware::Authentication> AuthenticationMiddleware;
  std::shared_ptr<middleware::Handler> AuthorizationMiddleware;
  std::shared_ptr<middleware::LoadModule> LoadModuleMiddleware;
  std::shared_ptr<::tools::rest_service::Service> RestService;
  // Reads the trace context of every request (the service's propagator).
  std::shared_ptr<::tools::tracing::TextMapPropagator> Tracer;
  // The system log (access log and recovery).
  std::shared_ptr<::tools::logging::LineLogger> SystemLog;
  bool LogWithResponse = false;
  // Texts never written to the access log (the module secret).
  std::vector<std::string> Secrets;
  // The largest request bodies read, in bytes: by the JSON routes (and paths no route matches), and by
  // the file uploads. 0: the HTTP server's own limit.
  std::size_t JsonBodyLimit = 0;
  std::size_t UploadBodyLimit = 0;
};

class Router {
 public:
  // A route without a handler that is marked built, or a route registered twice, is refused
  // (std::invalid_argument).
  Router(RouterDependencies deps, std::vector<Route> routes);
  ::tools::http::Engine& engine() { return engine_; }
  const std::vector<RouteInfo>& routes() const { return routes_; }
  // The OpenAPI document built from the route table.
  const std::string& openapi_document() const { return openapi_; }

 private:
  void add(::tools::http::RouterGroup& g, Route route);
  ::tools::http::Handler not_implemented(const std::string& name) const;
  void build_openapi();

  RouterDependencies deps_;
  ::tools::http::Engine engine_;
  std::vector<RouteInfo> routes_;
  std::string openapi_;
};

std::unique_ptr<Router> NewRouter(RouterDependencies deps, std::vector<Route> routes);

// The text of an access label.
std::string access_label(Access a, const std::vector<std::int64_t>& rights, bool super_user);

}  // namespace manager::api::http
