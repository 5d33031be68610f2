/*
 * Builds the picture and theme halves of the module and publishes their handlers by route name.
 * Both use cases share one background executor, the repositories' injector and the role model from
 * the core; only the picture side gets the storage client. The constructor wires from the bottom
 * up, executor and storage first, then each use case and its handler, and the destructor ends the
 * background work before the members go.
 */
#include "dashboard/backend/cmd/modules/svg-themes/svg_themes.hpp"

#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "dashboard/backend/api/http/client-api/svg/svg.hpp"
#include "dashboard/backend/api/http/client-api/theme/theme.hpp"
#include "dashboard/backend/internal/services/svg-service/svg_service.hpp"
#include "dashboard/backend/internal/use-cases/svg-use-case/svg_use_case.hpp"
#include "dashboard/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

namespace dashboard::cmd::modules {

namespace {

// Each bound is taken over on its own: an entry limit of 0 with a total of 1000 leaves entry_bytes
// at its default and sets total_bytes to 1000. The test comes before the cast because a negative
// number cast to std::uint64_t would become a huge limit.
internal::services::theme_service::PackageBounds BoundsOf(const config::Config& cfg) {
  internal::services::theme_service::PackageBounds bounds;
  if (cfg.theme_package_entry_max_bytes > 0) bounds.entry_bytes = std::uint64_t(cfg.theme_package_entry_max_bytes);
  if (cfg.theme_package_max_bytes > 0) bounds.total_bytes = std::uint64_t(cfg.theme_package_max_bytes);
  return bounds;
}

}  // namespace

SvgThemes::SvgThemes(Core& core) {
  // Must exist before the use cases below, which receive their own copy of the pointer. The queue
  // is bounded at 4096 tasks and overflow is set to reject, so a task may be turned down under
  // load. The error callback captures the log itself, not the core reference, which is only a
  // constructor argument.
  background_ = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
      .name = "svg-themes",
      .threads = 1,
      .max_threads = 2,
      .queue_capacity = 4096,
      .overflow = ::tools::platform::Executor::Overflow::reject,
      .on_error = [log = core.log](std::string_view s) { log->error("svg-themes task failed: " + std::string(s)); }});
  storage_ =
      ::tools::remote::cloud_storage::NewStorageClient(core.gateway, {.module_name = std::string(config::kServiceName),
                                                                      .module_secret = core.cfg.http.shared_secret_key,
                                                                      .log = core.log});
  auto svg_uc = internal::use_cases::svg_use_case::NewUseCase(
      {.svgs = core.repos.svgs,
       .service = internal::services::svg_service::NewSvgService(core.users),
       .injector = core.injector,
       .tmp = core.tmp_files,
       .storage = storage_,
       .role_model = core.role_model,
       .background = background_,
       .log = core.log});
  svg_ = std::make_shared<api::http::client_api::svg::Handler>(core.rest, svg_uc);
  auto theme_uc = internal::use_cases::theme_use_case::NewUseCase(
      {.themes = core.repos.themes,
       .service = internal::services::theme_service::NewThemeService(core.manager, core.log, BoundsOf(core.cfg)),
       .role_model = core.role_model,
       .injector = core.injector,
       .background = background_,
       .log = core.log});
  theme_ = std::make_shared<api::http::client_api::theme::Handler>(core.rest, theme_uc);
}

// The body runs before any member is destroyed, so storage and handlers are still there while the
// queued tasks finish.
SvgThemes::~SvgThemes() {
  if (background_) background_->stop(::tools::platform::Executor::StopMode::drain);
}

// Each lambda holds a shared pointer copy, so a handler outlives this module if the table does.
// That doesn't keep the executor running, as the destructor stops it regardless.
void SvgThemes::handlers(api::http::Handlers& out) {
  using ::tools::http::Context;
  out["svg List"] = [h = svg_](Context& c) { h->List(c); };
  out["svg Get"] = [h = svg_](Context& c) { h->Get(c); };
  out["svg Create"] = [h = svg_](Context& c) { h->Create(c); };
  out["svg Upload"] = [h = svg_](Context& c) { h->Upload(c); };
  out["svg Update"] = [h = svg_](Context& c) { h->Update(c); };
  out["svg Delete"] = [h = svg_](Context& c) { h->Delete(c); };
  out["theme List"] = [h = theme_](Context& c) { h->List(c); };
  out["theme Get"] = [h = theme_](Context& c) { h->Get(c); };
  out["theme Download"] = [h = theme_](Context& c) { h->Download(c); };
  out["theme Create"] = [h = theme_](Context& c) { h->Create(c); };
  out["theme Upload"] = [h = theme_](Context& c) { h->Upload(c); };
  out["theme Edit"] = [h = theme_](Context& c) { h->Edit(c); };
  out["theme Delete"] = [h = theme_](Context& c) { h->Delete(c); };
}

}  // namespace dashboard::cmd::modules
