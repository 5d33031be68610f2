#pragma once
// Exports: the export file writers the project and widget exports use (their files in the service's
// temporary-file area), data exports over the manager's streamed data answer, image exports through the
// renderer, and the payload routes the renderer's browser fetches parked payloads from.

#include <memory>

#include "dashboard/backend/api/http/client-api/renderer/renderer.hpp"
#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/services/export-service/data_export.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"
#include "dashboard/backend/internal/services/export-service/image_export.hpp"

namespace dashboard::cmd::modules {

class Exports final : public Module {
 public:
  explicit Exports(Core& core);
  ~Exports() override;
  void handlers(api::http::Handlers& out) override;

  internal::services::export_service::ExportService& service() { return *export_; }
  const internal::services::export_service::DataExporter& data() const { return *data_; }
  const internal::services::export_service::ImageExporter& images() const { return *images_; }

 private:
  std::unique_ptr<internal::services::export_service::TmpFilesStore> files_;
  std::unique_ptr<internal::services::export_service::ExportService> export_;
  std::unique_ptr<internal::services::export_service::DataExporter> data_;
  std::unique_ptr<internal::services::export_service::ImageExporter> images_;
  std::unique_ptr<api::http::client_api::renderer::Handler> renderer_;
};

}  // namespace dashboard::cmd::modules
