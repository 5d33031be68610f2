#include "manager/backend/cmd/modules/browser_push.hpp"

#include "common/backend/tools/websocket/server/server.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/ws-server/ws_server.hpp"
#include "manager/backend/api/http/client-api/ws/ws.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

BrowserPush::BrowserPush(Core& core) {
  {
    internal::services::websocket_service::Settings ws;
    ws.error_log = core.log.error_sink();
    ws.warn_log = core.log.warn_sink();
    browsers = internal::services::websocket_service::NewService(std::move(ws));
  }
  rooms_ = std::make_shared<::tools::websocket::server::RoomServer>(
      ::tools::websocket::server::RoomServerSettings{.logger = core.app_log, .timers = &core.timers});
  // A browser hears of a dataset only while its user may read it (super users: all; no snapshot: none).
  auto rights = core.access_rights;
  auto can_read = [rights](std::shared_ptr<const ::app_types::type_module::UserAccessInfo> caller,
                           std::uint64_t dataset_id) {
    if (!caller) return false;
    auto uc = ::tools::user_context::UserContext::New(Ctx().with_timeout(kCallbackTimeout),
                                                      {::tools::user_context::WithUserInfo(std::move(caller))});
    namespace ars = internal::services::access_rights_service;
    auto r = rights->HasAccessRights(
        uc, ars::VerifyParams{.EntityType = ars::ar::kEntityDataset, .EntityId = dataset_id, .Right = 1});
    return r.has_value() && r->allowed;
  };
  ws_ = std::make_unique<ah::client_api::ws::Handler>(browsers, core.log.error_sink(), can_read);
  ws_server_ =
      std::make_unique<ah::client_api::ws_server::Handler>(rooms_, core.log.error_sink(), core.log.warn_sink());
  notification_ = std::make_unique<ah::client_api::notification::Handler>(core.rest, browsers);
}

BrowserPush::~BrowserPush() = default;

void BrowserPush::shutdown() { browsers->Shutdown(); }

std::vector<ah::Route> BrowserPush::routes() {
  return join(ah::bind(*ws_, ah::ws_routes()), ah::bind(*ws_server_, ah::ws_server_routes()),
              ah::bind(*notification_, ah::notification_routes()));
}

}  // namespace manager::cmd::modules
