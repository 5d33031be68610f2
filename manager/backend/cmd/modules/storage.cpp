/*
 * Sets up file storage: the permanent and temporary file repositories, the handler of the storage
 * routes, and the exporter with its records and worker threads. The constructor goes in dependency
 * order, and a storage folder that cannot be opened is fatal at start-up. Each request's caller is
 * worked out by a function passed to the handler, from values the middleware left in the request
 * context.
 */
#include "manager/backend/cmd/modules/storage.hpp"

#include "manager/backend/api/http/client-api/storage/storage.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/services/pdf-service/pdf_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/internal/tools/export/export.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace fsr = ::manager::internal::repository::file_system_repo;
namespace st = ::manager::api::http::client_api::storage;

namespace {

// Who calls a storage write route: a service by the module token, else the signed-in user (a super user or
// not); a share-link visitor, known only by the link, is nobody here.
st::Caller storage_caller(const ::tools::http::Context& c) {
  namespace mw = ::manager::api::http::middleware;
  // Tested first, so a request with module authentication counts as a service whatever user values
  // it also carries. No user_id is set for it.
  if (c.get_bool(mw::kModuleAuthenticatedKey)) return {.kind = st::Caller::Kind::service};
  // Both keys matter: a request marked as authorized is still nobody when it is marked share-only.
  if (!c.get_bool(mw::kUserAuthorizedKey) || c.get_bool(mw::kShareOnlyKey)) return {};
  const auto* info = c.get_as<std::shared_ptr<::app_types::type_module::UserAccessInfo>>(
      ::manager::internal::helpers::kUserAccessInfoKey);
  // Covers three gaps before the dereferences below: no value under the key, a null shared
  // pointer, and access info without a user id. With id 42 and is_super_user false, the result is
  // a plain user with user_id 42.
  if (!info || !*info || !(*info)->user_id) return {};
  return {.kind = (*info)->is_super_user ? st::Caller::Kind::super_user : st::Caller::Kind::user,
          .user_id = static_cast<std::uint64_t>(*(*info)->user_id)};
}

// Zero and negative settings both mean "use the default", and the sign is checked before the cast,
// since -1 would otherwise become the largest 64-bit limit.
std::uint64_t positive(std::int64_t v, std::uint64_t fallback) {
  return v > 0 ? static_cast<std::uint64_t>(v) : fallback;
}

}  // namespace

::tools::zip::Limits UnzipLimits(const ::manager::config::Config& cfg) {
  // A default-constructed Limits supplies the fallbacks. The two size settings are in megabytes
  // and the limits in bytes, so the default is shifted down by 20 bits to megabytes and the chosen
  // value back up: a setting of 5 gives 5242880 bytes, and 0 gives the default cut to whole
  // megabytes. The ratio floor has no setting.
  const ::tools::zip::Limits d;
  return {.max_entries = positive(cfg.unzip_max_entries, d.max_entries),
          .max_entry_bytes = positive(cfg.unzip_max_entry_megabytes, d.max_entry_bytes >> 20) << 20,
          .max_total_bytes = positive(cfg.unzip_max_total_megabytes, d.max_total_bytes >> 20) << 20,
          .max_ratio = positive(cfg.unzip_max_ratio, d.max_ratio),
          .ratio_floor = d.ratio_floor};
}

Storage::Storage(Core& core, BrowserPush& push) {
  auto& cfg = core.cfg;
  fsr::Logs logs{.info = core.log.info_sink(), .error = core.log.error_sink(), .line = core.log.info_sink()};
  auto stored = fsr::NewFileStorageRepo(cfg.storage_path, logs, core.clock);
  // The next line dereferences the result, so this relies on fatal not returning.
  if (!stored) core.log.fatal("cmd - Run Invoke failed: " + stored.error().what());
  files = *stored;
  auto tmp = fsr::NewFileSystemRepo(cfg.tmp_storage_path, core.timers, logs, core.clock);
  if (!tmp) core.log.fatal("cmd - Run Invoke failed: " + tmp.error().what());
  tmp_files = *tmp;
  // The unpacking limits are computed once here and the handler keeps them, so a later change of
  // the configuration would need a new handler.
  handler_ = std::make_unique<ah::client_api::storage::Handler>(
      core.rest, ah::client_api::storage::Settings{.storage_root = cfg.storage_path,
                                                   .tmp_root = cfg.tmp_storage_path,
                                                   .assets_path = cfg.assets_static_path,
                                                   .clock = core.clock,
                                                   .info = core.log.info_sink(),
                                                   .error = core.log.error_sink(),
                                                   .caller = storage_caller,
                                                   .unpack = UnzipLimits(cfg)});
  // No operation asks for the PDF writer yet: it is built here for the first one that does.
  pdf = ::manager::internal::services::pdf_service::NewPDFService();
  export_records = ::manager::internal::repository::storage_repo::NewRepo(core.extractor);
  // One thread normally and two at most, with up to 64 exports waiting. When that is full, a
  // further export is refused instead of holding up the caller.
  export_executor_ = std::make_unique<::tools::platform::Executor>(
      ::tools::platform::Executor::Options{.name = "csv-export",
                                           .threads = 1,
                                           .max_threads = 2,
                                           .queue_capacity = 64,
                                           .overflow = ::tools::platform::Executor::Overflow::reject});
  // The executor is passed by reference, so it has to exist before this line and stay alive as
  // long as exports can run.
  exporter = std::make_unique<::manager::internal::tools::export_::Exporter>(
      export_records, push.browsers, *export_executor_,
      ::manager::internal::tools::export_::Settings{.storage_root = cfg.storage_path,
                                                    .tmp_root = cfg.tmp_storage_path,
                                                    .clock = core.clock,
                                                    .info = core.log.info_sink(),
                                                    .error = core.log.error_sink()});
}

Storage::~Storage() {
  // An export still running finishes before the exporter it runs in goes.
  if (export_executor_) export_executor_->stop(::tools::platform::Executor::StopMode::drain);
}

std::vector<ah::Route> Storage::routes() { return ah::bind(*handler_, ah::storage_routes()); }

}  // namespace manager::cmd::modules
