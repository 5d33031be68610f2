#include "dashboard/backend/cmd/modules/exports/exports.hpp"

namespace dashboard::cmd::modules {

Exports::Exports(Core& core)
    : files_(std::make_unique<internal::services::export_service::TmpFilesStore>(core.tmp_files)),
      export_(std::make_unique<internal::services::export_service::ExportService>(*files_, core.log)),
      data_(std::make_unique<internal::services::export_service::DataExporter>(*export_, *files_, core.manager,
                                                                               core.log)),
      images_(std::make_unique<internal::services::export_service::ImageExporter>(
          ::tools::remote::renderer_client::NewRendererHTTPClient(core.http_client, core.gateway, {.log = core.log}),
          core.renderer, core.log)),
      renderer_(std::make_unique<api::http::client_api::renderer::Handler>(core.renderer, core.rest)) {}

Exports::~Exports() = default;

void Exports::handlers(api::http::Handlers& out) {
  out["renderer GetPayload"] = [h = renderer_.get()](::tools::http::Context& c) { h->GetPayload(c); };
  out["renderer CreateUuid"] = [h = renderer_.get()](::tools::http::Context& c) { h->CreateUuid(c); };
}

}  // namespace dashboard::cmd::modules
