#pragma once
// The manager's route table: the client API under /api/v1, the module API under /api/module/v1, the
// service endpoints, the OpenAPI page and the debug page, each route with its access steps.
//
//   RouterDependencies deps{...};
//   deps.handlers.set("client-api/health-check Get", [&](Context& c) { health.Get(c); });
//   auto router = NewRouter(std::move(deps));
//   tools::http::Server server(router->engine(), settings);
//
// Handlers are named "<package> <Method>" ("client-api/user Create"); a route whose handler has not been
// supplied answers 501 with a ServiceError naming it, so a resource's issue only fills its handlers.
// routes() lists every route (method, path, access label, handler) in registration order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"

namespace manager::api::http {

using ::tools::http::Context;

// Who may call a route (its authorization step).
enum class Access {
  None,            // no step
  UserOrShareGet,  // a user, or a share-link visitor on GET
  UserOrShare,     // a user, or a share-link visitor on any method
  User,
  UserOrModule,
  Module,
  ModuleOrShare,
};

struct RouteInfo {
  std::string method;
  std::string path;
  std::string label;    // "user or share (GET) + right 4", "none", ...
  std::string handler;  // "client-api/dataset Get"
};

class ResourceHandlers {
 public:
  void set(std::string name, ::tools::http::Handler h) { by_name_[std::move(name)] = std::move(h); }
  // nullptr-like empty function when not supplied.
  ::tools::http::Handler find(const std::string& name) const;

 private:
  std::map<std::string, ::tools::http::Handler, std::less<>> by_name_;
};

struct RouterDependencies {
  std::shared_ptr<middleware::Authentication> AuthenticationMiddleware;
  std::shared_ptr<middleware::Handler> AuthorizationMiddleware;
  std::shared_ptr<middleware::LoadModule> LoadModuleMiddleware;
  std::shared_ptr<::tools::rest_service::Service> RestService;
  // The system log (access log and recovery).
  std::shared_ptr<::tools::logging::LineLogger> SystemLog;
  bool LogWithResponse = false;
  // Texts never written to the access log (the module secret).
  std::vector<std::string> Secrets;
  // The largest request bodies read, in bytes: by the JSON routes (and paths no route matches), and by
  // the file uploads. 0: the HTTP server's own limit.
  std::size_t JsonBodyLimit = 0;
  std::size_t UploadBodyLimit = 0;
  ResourceHandlers handlers;
};

class Router {
 public:
  explicit Router(RouterDependencies deps);
  ::tools::http::Engine& engine() { return engine_; }
  const std::vector<RouteInfo>& routes() const { return routes_; }
  // The OpenAPI document built from the route table.
  const std::string& openapi_document() const { return openapi_; }

 private:
  void add(::tools::http::RouterGroup& g, const char* method, const std::string& path, Access access,
           std::vector<std::int64_t> rights, bool super_user, const std::string& handler);
  ::tools::http::Handler resource(const std::string& name) const;
  void build_openapi();

  RouterDependencies deps_;
  ::tools::http::Engine engine_;
  std::vector<RouteInfo> routes_;
  std::string openapi_;
};

std::unique_ptr<Router> NewRouter(RouterDependencies deps);

// The text of an access label.
std::string access_label(Access a, const std::vector<std::int64_t>& rights, bool super_user);

}  // namespace manager::api::http
