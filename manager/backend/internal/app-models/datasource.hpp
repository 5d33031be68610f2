#pragma once
// The data-source working records the services and use cases exchange: a data source with its field
// lists, stored (cipher texts) and decrypted (plain values). A list is absent until it is loaded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/types/utc_time.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::app_models {

struct DatasourceField {
  std::uint64_t ID = 0;  // the stored field row; 0 for a field not stored yet
  std::string Name;
  std::string Value;        // cipher text or plain value, by the list it is in
  bool KeepSecure = false;  // the plug-in declares the field secret
  bool operator==(const DatasourceField&) const = default;
};

using DatasourceFields = std::optional<std::vector<DatasourceField>>;

struct Datasource {
  std::uint64_t ID = 0;
  ::tools::types::UTCTime CreateDate;
  ::tools::types::UTCTime UpdateDate;
  std::string Name;
  std::string Comment;
  std::string PluginName;
  DatasourceFields EncryptedFields;
  DatasourceFields DecryptedFields;
  std::optional<std::uint64_t> OwnerID;
  std::optional<models::Users> Owner;
  std::int64_t AccessRight = 0;  // entity access level: 1 read, 2 edit, 3 full
};

}  // namespace manager::internal::app_models
