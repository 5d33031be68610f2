#pragma once
// File storage: the storage root's and the temporary area's repositories (built once here; building the
// temporary one cleans the area's leftovers), the storage and static routes, the image-to-PDF writer.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::repository::file_system_repo {
class FileStorageRepo;
class TmpFileRepo;
}  // namespace manager::internal::repository::file_system_repo
namespace manager::internal::services::pdf_service {
class Service;
}
namespace manager::api::http::client_api::storage {
class Handler;
}

namespace manager::cmd::modules {

class Storage final : public Module {
 public:
  explicit Storage(Core& core);
  ~Storage() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported: the two repositories (themes, exports, the plug-in uploads) and the PDF writer.
  std::shared_ptr<::manager::internal::repository::file_system_repo::FileStorageRepo> files;
  std::shared_ptr<::manager::internal::repository::file_system_repo::TmpFileRepo> tmp_files;
  std::shared_ptr<::manager::internal::services::pdf_service::Service> pdf;

 private:
  std::unique_ptr<::manager::api::http::client_api::storage::Handler> handler_;
};

}  // namespace manager::cmd::modules
