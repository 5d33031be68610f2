#pragma once
// The payloads an image export parks for the renderer's browser:
//   GET  /api/v1/renderer/payload/:key   the parked JSON, once (404 for a key not held)
//   POST /api/v1/renderer/export-image/test {"payload": ...}  parks it: {"id": 0, "uuid": key}
// The test entry is for signed-in users only (the router's chain); a store at its bounds answers 503 and
// keeps what it holds.

#include <memory>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/repository/renderer_repo.hpp"

namespace dashboard::api::http::client_api::renderer {

using ::tools::rest_service::field;

struct RequestCreateUuid {
  nlohmann::json payload;
  static auto fields() { return std::make_tuple(field("Payload", &RequestCreateUuid::payload, {.json = "payload"})); }
};

// The error of a save the payload store refused at its bounds (503).
::tools::platform::Error StoreFull();

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(std::shared_ptr<internal::repository::RendererRepo> payloads,
          std::shared_ptr<::tools::rest_service::Service> rest);
  void GetPayload(::tools::http::Context& c) const;
  void CreateUuid(::tools::http::Context& c) const;

 private:
  std::shared_ptr<internal::repository::RendererRepo> payloads_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
};

}  // namespace dashboard::api::http::client_api::renderer
