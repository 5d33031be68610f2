#pragma once
// The dashboard's HTTP surface: the service endpoints, the OpenAPI page and the client API under /api/v1
// with the authorization chain of every route.
//
//   RouterDependencies deps{...};
//   Handlers handlers{{"project Get", project_get}, ...};   // the handlers the built subsystems supply
//   auto router = NewRouter(std::move(deps), std::move(handlers));
//   tools::http::Server server(router->engine(), settings);
//
// Every route of route_table() is registered in its order; a route whose handler is not supplied answers
// 501 naming it (and is marked so in the OpenAPI document). Share-link visitors (passed by AuthorizeShared
// alone) reach only the shared project: on the project and layer routes :id must be the share's
// source_id with space 1, else 403.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http {

// The authorization chain of a route.
enum class Chain {
  Open,                // no step
  PlainUser,           // AuthorizeUser
  AuditedUser,         // AddUserLoggerIf(AuthorizeUser)
  AuditedUserOrShare,  // AddUserLoggerIf(AuthorizeUser), then AuthorizeShared (GET only)
  UserOrShare,         // AuthorizeUser, then AuthorizeShared (GET only)
};

struct Route {
  std::string method;
  std::string path;  // below /api/v1
  Chain chain = Chain::AuditedUser;
  std::string name;  // "project Get": the key of its handler, the OpenAPI summary, the 501 answer
  // Share-link visitors only for the shared project (:id is its identifier).
  bool shared_project_scope = false;
  // The largest request body the route reads (0: the server's bound), refused 413 before it is read.
  std::size_t body_limit = 0;
};

// What the tile proxy, open without log-in, reads of a request body.
inline constexpr std::size_t kTilesBodyLimit = 64 * 1024;

// The client API in registration order (static segments before parameters where both match).
const std::vector<Route>& route_table();

using Handlers = std::map<std::string, ::tools::http::Handler, std::less<>>;

struct RouterDependencies {
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::shared_ptr<middleware::UserLogger> user_logger;
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::shared_ptr<::tools::tracing::TextMapPropagator> tracer;
  std::shared_ptr<::tools::logging::Logger> log;             // the access log
  std::shared_ptr<::tools::logging::LineLogger> system_log;  // the system log and recovery
  bool log_with_response = false;
  std::vector<std::string> secrets;   // texts never written to the system log
  std::filesystem::path tmp_storage;  // served under /svg/static
  ::tools::http::Handler health_check;
  ::tools::http::Handler metrics;
};

class Router {
 public:
  // A missing dependency stops the start (std::invalid_argument naming it).
  Router(RouterDependencies deps, Handlers handlers);
  ::tools::http::Engine& engine() { return engine_; }
  const std::string& openapi_document() const { return openapi_; }
  // The routes answering 501.
  const std::vector<std::string>& not_built() const { return not_built_; }

 private:
  ::tools::http::HandlersChain chain(const Route& r) const;
  void build_openapi(const Handlers& handlers);

  RouterDependencies deps_;
  ::tools::http::Engine engine_;
  std::string openapi_;
  std::vector<std::string> not_built_;
};

std::unique_ptr<Router> NewRouter(RouterDependencies deps, Handlers handlers);

// The policy of every SVG the static route answers.
inline constexpr std::string_view kSvgContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// GET and HEAD of the parked SVG uploads directly below root ("svg-<digits>", see IsSvgUploadName), as
// image/svg+xml with kSvgContentSecurityPolicy and X-Content-Type-Options: nosniff. Any other name (other
// parked files, a folder, "..", a link leading elsewhere) or a missing file answers 404; nothing is listed.
::tools::http::Handler StaticFiles(std::filesystem::path root);

}  // namespace dashboard::api::http
