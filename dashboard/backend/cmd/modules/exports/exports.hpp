#pragma once
// Exports: the export file writers the project and widget exports use.

#include <memory>

#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

namespace dashboard::cmd::modules {

class Exports final : public Module {
 public:
  explicit Exports(Core& core);
  ~Exports() override;
  void handlers(api::http::Handlers& out) override;

  internal::services::export_service::ExportService& service() { return *export_; }

 private:
  // The export files in the temporary folder.
  std::unique_ptr<internal::services::export_service::FolderTempStore> files_;
  std::unique_ptr<internal::services::export_service::ExportService> export_;
};

}  // namespace dashboard::cmd::modules
