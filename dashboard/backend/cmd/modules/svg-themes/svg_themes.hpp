#pragma once
// SVG pictures and dashboard themes: the picture library (uploads parked in the temporary folder, files kept
// in the manager's storage) and the themes with their packages. One background executor runs what follows
// an answer (stored-file removal, audit records); it drains when the module goes (after the HTTP server stopped).

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/services/theme-service/theme_service.hpp"

namespace tools::platform {
class Executor;
}
namespace tools::remote::cloud_storage {
class Interface;
}
namespace dashboard::api::http::client_api::svg {
class Handler;
}
namespace dashboard::api::http::client_api::theme {
class Handler;
}

namespace dashboard::cmd::modules {

class SvgThemes final : public Module {
 public:
  // The theme packages' bounds come from the settings (theme_package_entry_max_bytes, theme_package_max_bytes);
  // a value below 1 keeps the built-in bound.
  explicit SvgThemes(Core& core);
  ~SvgThemes() override;
  void handlers(api::http::Handlers& out) override;

 private:
  std::shared_ptr<::tools::platform::Executor> background_;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage_;
  std::shared_ptr<api::http::client_api::svg::Handler> svg_;
  std::shared_ptr<api::http::client_api::theme::Handler> theme_;
};

}  // namespace dashboard::cmd::modules
