#pragma once
// Exports: the export file writers the project and widget exports use (their files in the service's
// temporary-file area), data exports over the manager's streamed data answer, image exports through the
// renderer, and the payload routes the renderer's browser fetches parked payloads from; the project export
// routes on them, their files stored in the manager's storage and their notifications published by the
// producer made at the start.

#include <memory>

#include "dashboard/backend/api/http/client-api/renderer/renderer.hpp"
#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/services/export-service/data_export.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"
#include "dashboard/backend/internal/services/export-service/image_export.hpp"

namespace dashboard::api::http::client_api::project {
class ExportHandler;
}
namespace dashboard::internal::use_cases::project_use_case {
class Exports;
}

namespace dashboard::cmd::modules {

class Exports final : public Module {
 public:
  explicit Exports(Core& core);
  ~Exports() override;
  void handlers(api::http::Handlers& out) override;
  ::tools::platform::Status start(::tools::service_kit::Run& run) override;

  internal::services::export_service::ExportService& service() { return *export_; }
  const internal::services::export_service::DataExporter& data() const { return *data_; }
  const internal::services::export_service::ImageExporter& images() const { return *images_; }

 private:
  std::unique_ptr<internal::services::export_service::TmpFilesStore> files_;
  std::unique_ptr<internal::services::export_service::ExportService> export_;
  std::unique_ptr<internal::services::export_service::DataExporter> data_;
  std::unique_ptr<internal::services::export_service::ImageExporter> images_;
  std::unique_ptr<api::http::client_api::renderer::Handler> renderer_;
  std::shared_ptr<::tools::rabbitmq::Connection> amqp_;
  std::shared_ptr<::tools::logging::Logger> log_;
  class LateNotifications;
  std::shared_ptr<LateNotifications> notifications_;
  std::shared_ptr<internal::use_cases::project_use_case::Exports> project_exports_;
  std::unique_ptr<api::http::client_api::project::ExportHandler> project_export_handler_;
};

}  // namespace dashboard::cmd::modules
