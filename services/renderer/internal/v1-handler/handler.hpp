#pragma once
// POST render-file/ (one picture) and render-zip/ (a ZIP archive of several).
#include <memory>
#include <string>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/renderer-service/renderer_service.hpp"

namespace services::renderer::v1_handler {

class Handler {
 public:
  // A batch of more than max_batch entries is refused.
  Handler(std::shared_ptr<renderer_service::Renderer> renderer, std::shared_ptr<image_converter::Service> converter,
          std::shared_ptr<tools::logging::Logger> log, std::size_t max_batch = 100);
  void RenderFile(tools::http::Context& c);
  void RenderZip(tools::http::Context& c);
  void Register(tools::http::RouterGroup& g);

 private:
  std::shared_ptr<renderer_service::Renderer> renderer_;
  std::shared_ptr<image_converter::Service> converter_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::size_t max_batch_;
};

// The name of a batch entry: the key as a safe base name (no /, \, "..", control characters), a dot and
// the validated type (nothing after the dot for an empty type).
std::string EntryName(const std::string& key, const std::string& type);

// A ZIP archive (Deflate) of the named entries.
tools::platform::Result<std::string> MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace services::renderer::v1_handler

namespace services::renderer::v1_handler {

// The renderer's routes and middleware: access log and recovery, GET /api/health-check and /api/v1/metrics,
// POST render-file/ and render-zip/. A render request that came through a proxy is refused unless it carries
// the module token (when one is set): the services' own calls through the gateway.
void RegisterRoutes(tools::http::Engine& engine, Handler& handler,
                    std::shared_ptr<selenium_server::SeleniumServer> server, const std::string& version,
                    std::shared_ptr<tools::logging::Logger> log, std::string module_token = {});

}  // namespace services::renderer::v1_handler
