#include "manager/backend/cmd/modules/datasources.hpp"

#include "common/backend/tools/db/sql_logger.hpp"
#include "manager/backend/api/http/routes.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"
#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

Datasources::Datasources(Core& core, PluginHost& plugins) {
  // Statements of the short-lived engines on source databases go to the application log (failures only).
  auto engine_log = std::make_shared<::tools::db::WriterSqlLogger>(
      ::tools::db::SqlLogConfig{.colorful = false},
      [app = core.app_log](std::string_view entry) { app->error(std::string(entry)); });
  use_case_ = internal::use_cases::datasource_use_case::NewUseCase(
      {.injector = core.injector,
       .access = core.access_rights,
       .role_model = core.role_model,
       .rights_repo = core.access_rights_repo,
       .datasource_service = plugins.datasource_service,
       .importer = plugins.importer,
       .repo = plugins.datasource_repo,
       .plugins_repo = core.plugins_repo,
       .plugins = plugins.plugins,
       .engine_log = engine_log,
       .error = [app = core.app_log](const std::string& s) { app->error(s); }});
  external_ = std::make_unique<ah::client_api::datasource_external::Handler>(core.rest, core.access_rights, use_case_);
  handler_ = std::make_unique<ah::client_api::datasource::Handler>(core.rest, use_case_, core.after_answer);
}

Datasources::~Datasources() = default;

std::vector<ah::Route> Datasources::routes() {
  return join(ah::bind(*handler_, ah::datasource_routes()), ah::bind(*external_, ah::datasource_external_routes()));
}

}  // namespace manager::cmd::modules
