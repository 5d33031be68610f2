#pragma once
// Data sources (table datasource), their connection fields (table datasource_field, values stored only
// encrypted) and the list row of view_datasource.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {

struct Datasource {
  BaseModel Base;
  std::string Name;                      // name
  std::string Comment;                   // comment
  std::string PluginName;                // plugin_name
  std::optional<std::uint64_t> OwnerId;  // never serialised
  std::optional<Users> Owner;            // owner (null when absent)
};

// No JSON form.
struct DatasourceField {
  std::uint64_t ID = 0;            // id
  std::uint64_t DatasourceId = 0;  // datasource_id
  std::string Name;                // name
  std::string EncryptedValue;      // value: the stored cipher text
  bool operator==(const DatasourceField&) const = default;

  // Reads the columns id, datasource_id, name and value.
  static Result<DatasourceField> scan(const ::tools::db::Row& row);
};

struct ViewDatasource {
  Datasource Record;   // its keys at the same level
  std::string Author;  // author
};

void to_json(nlohmann::ordered_json& j, const Datasource& d);
void from_json(const nlohmann::json& j, Datasource& d);
void to_json(nlohmann::ordered_json& j, const ViewDatasource& v);

}  // namespace manager::internal::models
