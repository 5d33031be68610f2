#pragma once
// GET /api/v1/ws: the browsers' push connection.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/http/context.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::api::http::client_api::ws {

class Handler {
 public:
  using ErrorLog = std::function<void(const std::string&)>;
  // Whether the caller (the request's access snapshot; none for a share-link visitor) may read a dataset.
  using DatasetReader = std::function<bool(std::shared_ptr<const ::app_types::type_module::UserAccessInfo> caller,
                                           std::uint64_t dataset_id)>;
  Handler(std::shared_ptr<internal::services::websocket_service::Interface> service, ErrorLog log,
          DatasetReader can_read = {});
  // Upgrades and hands the connection to the push service (room "main"), which gives it a dataset's
  // messages only while its user may read the dataset. A request that is no upgrade has been answered by
  // the upgrade (400) and is logged.
  void ServeWebSocket(::tools::http::Context& c) const;

 private:
  std::shared_ptr<internal::services::websocket_service::Interface> service_;
  ErrorLog log_;
  DatasetReader can_read_;
};

}  // namespace manager::api::http::client_api::ws
