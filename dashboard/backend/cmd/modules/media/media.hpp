/*
 * Declares a module that is built through a factory that can fail and then adds its handlers to
 * the shared set. It owns a service, a use case and two handlers, known here by forward
 * declaration alone.
 */
#pragma once
// Media: the embedded-video look-up and the map-tile proxy.

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"

namespace dashboard::internal::services::embed_video_service {
class Service;
}
namespace dashboard::internal::use_cases::embed_video_use_case {
class UseCase;
}
namespace dashboard::api::http::client_api::embed_video {
class Handler;
}
namespace dashboard::api::http::client_api::tiles {
class Handler;
}

namespace dashboard::cmd::modules {

class Media final : public Module {
 public:
  // An unparsable tile server address fails the build.
  static ::tools::platform::Result<std::unique_ptr<Media>> New(Core& core);
  // Defined out of line, where the forward-declared classes are complete: unique_ptr cannot delete
  // an incomplete type.
  ~Media() override;
  void handlers(api::http::Handlers& out) override;

 private:
  Media() = default;
  // Members are destroyed from the last to the first, so the handlers go before the use case and
  // the service.
  std::unique_ptr<internal::services::embed_video_service::Service> embed_video_;
  std::unique_ptr<internal::use_cases::embed_video_use_case::UseCase> embed_video_uc_;
  std::unique_ptr<api::http::client_api::embed_video::Handler> embed_video_handler_;
  std::unique_ptr<api::http::client_api::tiles::Handler> tiles_;
};

}  // namespace dashboard::cmd::modules
