#include "dashboard/backend/cmd/modules/exports/exports.hpp"

namespace dashboard::cmd::modules {

Exports::Exports(Core& core)
    : files_(std::make_unique<internal::services::export_service::FolderTempStore>(core.cfg.path.tmp_storage)),
      export_(std::make_unique<internal::services::export_service::ExportService>(*files_, core.log)) {}

Exports::~Exports() = default;

void Exports::handlers(api::http::Handlers&) {}

}  // namespace dashboard::cmd::modules
