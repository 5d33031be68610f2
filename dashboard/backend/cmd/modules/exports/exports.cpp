#include "dashboard/backend/cmd/modules/exports/exports.hpp"

#include <atomic>
#include <chrono>
#include <sstream>

#include "dashboard/backend/api/http/client-api/project/export.hpp"
#include "dashboard/backend/internal/remote/remote.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"

namespace dashboard::cmd::modules {

namespace en = internal::remote::export_notifications_producer;

// The export notifications through the producer made at the start (the broker publisher is made there);
// an export finished before it exists is only logged as not published.
class Exports::LateNotifications final : public en::Interface {
 public:
  // The atomic store lets the producer appear while export threads may be calling the publish
  // methods.
  void set(std::shared_ptr<en::Interface> p) { producer_.store(std::move(p)); }
  en::Status PublishProjectExportNotification(const en::Ctx& ctx, std::uint64_t user_id,
                                              const std::string& storage_path, const std::string& filename,
                                              const std::string& project_name, const std::string& layer_name,
                                              const std::optional<std::string>& export_error) override {
    // Loading takes a shared reference, so the producer stays alive for the whole call. Before set
    // has run the pointer is null and the caller gets an error status instead of a crash.
    auto p = producer_.load();
    if (!p) return ::tools::platform::fail("export notifications not started");
    return p->PublishProjectExportNotification(ctx, user_id, storage_path, filename, project_name, layer_name,
                                               export_error);
  }
  en::Status PublishWidgetExportNotification(const en::Ctx& ctx, std::uint64_t user_id, const std::string& storage_path,
                                             const std::string& filename, const std::string& widget_name,
                                             const std::optional<std::string>& export_error) override {
    auto p = producer_.load();
    if (!p) return ::tools::platform::fail("export notifications not started");
    return p->PublishWidgetExportNotification(ctx, user_id, storage_path, filename, widget_name, export_error);
  }

 private:
  std::atomic<std::shared_ptr<en::Interface>> producer_;
};

namespace {

// Splits on commas, trims spaces and tabs, and drops blank items: " x, ,y" gives "x" and "y", and
// an empty text gives an empty list.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    auto b = item.find_first_not_of(" \t");
    // Without this skip, substr would throw on a blank item, since npos lies past its end.
    if (b == std::string::npos) continue;
    // The length is last minus first plus one: in "  ab " the first kept character is at 2 and the
    // last at 3, so two characters are taken.
    out.push_back(item.substr(b, item.find_last_not_of(" \t") - b + 1));
  }
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// The file store must therefore be declared before the export service, and both before the data
// exporter, which dereferences them.
Exports::Exports(Core& core)
    : files_(std::make_unique<internal::services::export_service::TmpFilesStore>(core.tmp_files)),
      export_(std::make_unique<internal::services::export_service::ExportService>(*files_, core.log)),
      data_(std::make_unique<internal::services::export_service::DataExporter>(*export_, *files_, core.manager,
                                                                               core.log)),
      images_(std::make_unique<internal::services::export_service::ImageExporter>(
          ::tools::remote::renderer_client::NewRendererHTTPClient(core.http_client, core.gateway, {.log = core.log}),
          core.renderer, core.log)),
      renderer_(std::make_unique<api::http::client_api::renderer::Handler>(core.renderer, core.rest)),
      amqp_(core.amqp),
      log_(core.log),
      notifications_(std::make_shared<LateNotifications>()) {
  namespace ar = internal::services::access_rights_service;
  // Writers, data and images are passed as raw pointers and stay owned by this module. The
  // notifications object is shared, so the producer set on it in start also reaches these exports.
  project_exports_ = internal::use_cases::project_use_case::NewProjectExports(
      {.roles = core.role_model,
       .rights = ar::NewAccessRightsService(ar::NewAccessRightsRepo(core.extractor), core.manager, core.log),
       .project_repo = core.repos.projects,
       .manager = core.manager,
       .writers = export_.get(),
       .data = data_.get(),
       .images = images_.get(),
       .storage = internal::remote::NewStorageClient(core.gateway, core.cfg.http.shared_secret_key, core.log),
       .notifications = notifications_,
       .log = core.log,
       .settings = {.workers = static_cast<std::size_t>(core.cfg.exports.workers),
                    .queue = static_cast<std::size_t>(core.cfg.exports.queue),
                    .front_url = core.cfg.service.front_url,
                    .allowed_origins = comma_list(core.cfg.exports.allowed_origins)}});
  project_export_handler_ =
      std::make_unique<api::http::client_api::project::ExportHandler>(core.rest, project_exports_);
}

// After a normal shutdown the hook has already called Stop, so this is a second call on the same
// exports.
Exports::~Exports() {
  // Without a stop hook run (a failed start), the exports end while everything they use is still there.
  if (project_exports_) project_exports_->Stop(::tools::platform::Ctx());
}

::tools::platform::Status Exports::start(::tools::service_kit::Run& run) {
  // If the producer can't be made, start returns the wrapped error here, before any hook is
  // registered, and publishing keeps failing with "not started".
  auto producer = KV_TRY_WRAP(en::NewProducer(amqp_, log_), "cmd modules Exports NewProducer failed");
  notifications_->set(std::move(producer));
  // At the stop the running exports get the hook's time, less a second for the cancelled ones to publish
  // their failure; the queued ones never start. First of all hooks: the consumer server's closes the
  // broker connection the notifications go out on.
  run.on_shutdown(0, "Exports",
                  [exports = project_exports_](const ::tools::platform::Ctx& ctx) -> ::tools::platform::Status {
                    auto budget = ctx;
                    // A deadline ten seconds away becomes nine for the exports; a context without
                    // a deadline is passed on as it is.
                    if (auto end = ctx.deadline()) budget = ctx.with_deadline(*end - std::chrono::seconds(1));
                    // Stop's outcome isn't reported, so this hook always succeeds.
                    exports->Stop(budget);
                    return {};
                  });
  return {};
}

// The keys must match the route table's names exactly. The lambdas hold raw handler pointers, so
// this module has to outlive the routes.
void Exports::handlers(api::http::Handlers& out) {
  out["renderer GetPayload"] = [h = renderer_.get()](::tools::http::Context& c) { h->GetPayload(c); };
  out["renderer CreateUuid"] = [h = renderer_.get()](::tools::http::Context& c) { h->CreateUuid(c); };
  auto* h = project_export_handler_.get();
  out["project ExportElementData"] = [h](::tools::http::Context& c) { h->ExportElementData(c); };
  out["project ExportLayerData"] = [h](::tools::http::Context& c) { h->ExportLayerData(c); };
  out["project ExportSingleImage"] = [h](::tools::http::Context& c) { h->ExportSingleImage(c); };
}

}  // namespace dashboard::cmd::modules
