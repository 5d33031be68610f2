#pragma once
// POST /api/v1/notification and /api/v1/notification/:id: every connected browser receives the posted
// payload as code 2 with the given "from". The answer is 200 with an empty body.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::api::http::client_api::notification {

struct RequestMessage {
  std::int64_t from = 0;
  nlohmann::json payload;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("From", &RequestMessage::from, {.json = "from"}),
                           field("Payload", &RequestMessage::payload, {.json = "payload"}));
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::services::websocket_service::Interface> ws);
  void Send(::tools::http::Context& c) const;
  // The same as Send: the identifier in the path takes no part.
  void SendUser(::tools::http::Context& c) const { Send(c); }

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::services::websocket_service::Interface> ws_;
};

}  // namespace manager::api::http::client_api::notification
