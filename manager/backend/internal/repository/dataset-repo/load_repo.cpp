/*
 * Hands the load path a full dataset repository through the narrower LoadRepository interface, and
 * recognises a missing dataset by status and exact message text, so rewording that message where
 * it is raised makes the check false.
 */
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"

namespace manager::internal::repository::dataset_repo {

bool is_dataset_not_found(const ::tools::platform::Error& e) {
  const auto* se = ::tools::server_errors::find_service_error(e);
  return se != nullptr && se->HttpCode == 404 && se->Message == "dataset not found";
}

std::shared_ptr<LoadRepository> NewLoadRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return NewDatasetRepo(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_repo
