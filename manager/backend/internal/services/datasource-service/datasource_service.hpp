#pragma once
// The data-source service: turns stored connection fields into usable ones and back. The stored form of
// a field value is the standard Base64 of the field cipher's output.

#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/app-models/datasource.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"

namespace manager::internal::services::datasource_service {

using ::tools::platform::Result;

class Interface {
 public:
  virtual ~Interface() = default;
  // Base64-decodes field.Value and decrypts it.
  virtual Result<std::string> DecryptFieldValue(const app_models::DatasourceField& field) = 0;
  // Encrypts field.Value and answers the stored form (standard Base64).
  virtual Result<std::string> EncryptFieldValue(const app_models::DatasourceField& field) = 0;
};

// Stops with "is nil!" when a collaborator is missing.
std::shared_ptr<Interface> NewService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                                      std::shared_ptr<tools::encryption::Service> cipher);

}  // namespace manager::internal::services::datasource_service
