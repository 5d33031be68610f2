/*
 * Works out which datasets and which user a browser's connection stands for, then upgrades it and
 * passes both to the push service. The dataset check is built in layers: the injected reader
 * first, then a share link's set around it.
 */
#include "manager/backend/api/http/client-api/ws/ws.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::client_api::ws {

Handler::Handler(std::shared_ptr<internal::services::websocket_service::Interface> service, ErrorLog log,
                 DatasetReader can_read)
    : service_(::tools::di::NotNil(std::move(service))), log_(std::move(log)), can_read_(std::move(can_read)) {}

void Handler::ServeWebSocket(::tools::http::Context& c) const {
  auto service = service_;
  internal::services::websocket_service::DatasetReadCheck check;
  std::shared_ptr<const ::app_types::type_module::UserAccessInfo> caller = internal::helpers::TryGetUserAccessInfo(c);
  if (can_read_) {
    // Holds the snapshot taken at the upgrade, so the check can run after the request is over.
    // Without a reader it stays empty.
    check = [reader = can_read_, caller](std::uint64_t dataset_id) { return reader(caller, dataset_id); };
  }
  std::optional<std::uint64_t> user_id = caller ? caller->user_id : std::nullopt;
  // A share-link visitor hears of the link's datasets only, and never the messages sent to the link's owner.
  if (const auto* shared = middleware::SharedDatasets(c)) {
    user_id.reset();
    // The old check moves inside the new one and both must agree: with ids {1, 12}, dataset 2 is
    // refused without asking inner.
    check = [inner = std::move(check), ids = *shared](std::uint64_t dataset_id) {
      return ids.contains(dataset_id) && (!inner || inner(dataset_id));
    };
  }
  auto st = c.upgrade_websocket_async([service, check, user_id](::tools::http::WebSocketConnectionPtr conn) {
    service->StartUserClientListener(std::move(conn), "main", check, user_id);
  });
  if (!st && log_) log_("ws Handler ServeWebSocket Upgrade failed: " + st.error().what());
}

}  // namespace manager::api::http::client_api::ws
