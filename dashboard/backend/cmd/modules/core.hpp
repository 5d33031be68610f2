#pragma once
// The typed core the dashboard's feature modules are built from, and the shape of a module.
//
//   modules::Core core{...};                          // built once by the composition root, connections first
//   modules::Media media(core);                       // a module: builds and owns its services and handlers
//   modules::Projects projects(core, media);          // an earlier module's exports, by reference
//   media.handlers(handlers);                         // its route handlers, by the route table's names
//
// Rules:
// - A module is handed the core and the earlier modules it needs (typed references, never a container), builds
//   its services, use cases and handlers, owns them, and gives back its route handlers under the names of the
//   route table (`api/http/router.cpp`). What later modules use of it is a public member or method of its class.
// - `start` hands the module's own tasks and shut-down hooks to the run; it runs before the HTTP server serves,
//   so a step that must be done before the first request (a resynchronisation) is done there.
// - Nothing here reaches for a process-wide instance: the runtime's parts come in the core.
// - Only the composition root (App) builds the core and the modules; they live until the process ends its run,
//   and go in the reverse order of their building.

#include <functional>
#include <memory>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/config/config.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/renderer_repo.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::cmd::modules {

struct Core {
  const config::Config& cfg;
  ::tools::service_kit::Runtime& rt;
  std::shared_ptr<::tools::logging::Logger> log;
  // the broker connection and the router of the consumer server
  std::shared_ptr<::tools::rabbitmq::Connection> amqp;
  std::shared_ptr<::tools::rabbitmq::Router> amqp_router;
  // the metadata database, its transactions and repositories
  std::shared_ptr<db_connector::DB> db;
  std::shared_ptr<db_connector::tx::Extractor> extractor;
  std::shared_ptr<db_connector::tx::Injector> injector;
  std::shared_ptr<internal::repository::users_repo::UsersRepo> users;
  internal::repository::db::Repositories repos;
  std::shared_ptr<internal::repository::TmpFileRepo> tmp_files;
  std::shared_ptr<internal::repository::RendererRepo> renderer;
  std::shared_ptr<internal::services::role_model_service::Interface> role_model;
  // the other services
  std::shared_ptr<::tools::remote::HTTPClientService> http_client;
  ::tools::remote::gateway_client::InterfacePtr gateway;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  // the request side
  std::shared_ptr<::tools::middleware::AuthMiddleware> auth;
  std::shared_ptr<::tools::rest_service::Service> rest;
  // The audit logger of the moment (it carries the instance identifier once registered).
  std::function<::tools::logging::user_logger::UserLogger()> audit;
};

class Module {
 public:
  virtual ~Module() = default;
  // Adds its route handlers (none for a module without routes).
  virtual void handlers(api::http::Handlers& out) = 0;
  // Hands its tasks and shut-down hooks to the run, before the HTTP server serves; a failure ends the start.
  virtual ::tools::platform::Status start(::tools::service_kit::Run& run) {
    (void)run;
    return {};
  }
};

}  // namespace dashboard::cmd::modules
