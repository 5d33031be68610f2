#pragma once
// The data-source service: turns stored connection fields into usable ones and back. The stored form of
// a field value is the standard Base64 of the field cipher's output.

#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/app-models/datasource.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"

namespace manager::internal::services::ms_manager_service {
class Interface;
}

namespace manager::internal::services::datasource_service {

using app_models::Datasource;
using app_models::DatasourceFields;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// How the manager opens an SQL source straight: the cache dialect, the plug-in's connection string and
// the database name.
struct ConnectionParams {
  std::string SourceType;
  std::string DSN;
  std::string Database;
};

// The working record of a stored data source, without field lists.
Datasource FromModel(const models::Datasource& ds);

class Interface {
 public:
  virtual ~Interface() = default;
  // Base64-decodes field.Value and decrypts it.
  virtual Result<std::string> DecryptFieldValue(const app_models::DatasourceField& field) = 0;
  // Encrypts field.Value and answers the stored form (standard Base64).
  virtual Result<std::string> EncryptFieldValue(const app_models::DatasourceField& field) = 0;

  // Absent in, absent out; otherwise each value decrypted (or encrypted), order and ids kept.
  virtual Result<DatasourceFields> DecryptFields(const DatasourceFields& fields) = 0;
  virtual Result<DatasourceFields> EncryptFields(const DatasourceFields& fields) = 0;
  // Reads the stored fields into EncryptedFields when it is absent.
  virtual Status LoadEncryptedFields(const Ctx& ctx, Datasource& ds) = 0;
  // Fills DecryptedFields (nothing blanked) when it is absent.
  virtual Status GetDecryptedFields(const Ctx& ctx, Datasource& ds) = 0;
  // Dialect, connection string (the plug-in's GetDSN) and database of an SQL source.
  virtual Result<ConnectionParams> GetConnectionParams(const Ctx& ctx, const Datasource& ds) = 0;
  // Sets KeepSecure on the fields the plug-in's connection form declares secret (never clears a flag).
  virtual Status GetFieldsSecurityByName(const Ctx& ctx, const std::string& plugin_name,
                                         std::vector<app_models::DatasourceField>& fields) = 0;
  // Loads the stored fields when absent, marks the secret ones and replaces DecryptedFields: secret
  // fields with an empty value (not decrypted), the others decrypted.
  virtual Status GetDecryptedFieldsSecurely(const Ctx& ctx, Datasource& ds) = 0;
};

// Stops with "is nil!" when the repository or the cipher is missing. Without a process manager
// GetConnectionParams fails.
std::shared_ptr<Interface> NewService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                                      std::shared_ptr<tools::encryption::Service> cipher,
                                      std::shared_ptr<ms_manager_service::Interface> plugins = nullptr);

}  // namespace manager::internal::services::datasource_service
