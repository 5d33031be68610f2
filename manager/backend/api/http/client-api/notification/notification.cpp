/*
 * Binds the posted JSON to check it and to get the sender number, then parses the body again for
 * the payload, and hands both to the websocket service.
 */
#include "manager/backend/api/http/client-api/notification/notification.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::client_api::notification {

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<internal::services::websocket_service::Interface> ws)
    : rest_(::tools::di::NotNil(std::move(rest))), ws_(::tools::di::NotNil(std::move(ws))) {}

void Handler::Send(::tools::http::Context& c) const {
  RequestMessage req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // the payload goes out as it came (member order included)
  auto body = nlohmann::ordered_json::parse(c.body(), nullptr, false);
  // A parse that fails gives a discarded value instead of throwing, and a missing member gives
  // null.
  nlohmann::ordered_json payload = body.is_object() && body.contains("payload") ? body["payload"] : nullptr;
  ws_->BroadcastNotification(req.from, payload);
  c.status(200);
}

}  // namespace manager::api::http::client_api::notification
