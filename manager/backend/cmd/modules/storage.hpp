#pragma once
// File storage: the storage root's and the temporary area's repositories (built once here; building the
// temporary one cleans the area's leftovers), the storage and static routes, the CSV export (on its own
// bounded executor "csv-export", with the metadata pool) and the image-to-PDF writer.

#include <memory>

#include "manager/backend/cmd/modules/browser_push.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::repository::file_system_repo {
class FileStorageRepo;
}  // namespace manager::internal::repository::file_system_repo
namespace tools::tmp_files {
class TmpFileRepo;
}
namespace manager::internal::tools::export_ {
class Exporter;
}
namespace manager::internal::repository::storage_repo {
class Repository;
}
namespace manager::internal::services::pdf_service {
class Service;
}
namespace manager::api::http::client_api::storage {
class Handler;
}

namespace manager::cmd::modules {

// The configured bounds of unpacking a client's archive (unzip_max_* settings), shared by the storage upload
// and the theme import.
::tools::zip::Limits UnzipLimits(const ::manager::config::Config& cfg);

class Storage final : public Module {
 public:
  Storage(Core& core, BrowserPush& push);
  ~Storage() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported: the two repositories (themes, exports, the plug-in uploads) and the PDF writer.
  std::shared_ptr<::manager::internal::repository::file_system_repo::FileStorageRepo> files;
  std::shared_ptr<::tools::tmp_files::TmpFileRepo> tmp_files;  // file_system_repo::TmpFileRepo
  std::shared_ptr<::manager::internal::services::pdf_service::Service> pdf;
  std::shared_ptr<::manager::internal::repository::storage_repo::Repository> export_records;
  // The CSV export, for the data export (its use case starts it with the request's results).
  std::unique_ptr<::manager::internal::tools::export_::Exporter> exporter;

 private:
  // Exports run here; stopped (the queued ones finished) before the exporter goes.
  std::unique_ptr<::tools::platform::Executor> export_executor_;
  std::unique_ptr<::manager::api::http::client_api::storage::Handler> handler_;
};

}  // namespace manager::cmd::modules
