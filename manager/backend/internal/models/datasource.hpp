#pragma once
// Data sources (table datasource), their connection fields (table datasource_field, values stored only
// encrypted) and the list row of view_datasource.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {

struct Datasource {
  BaseModel Base;
  std::string Name;                      // name
  std::string Comment;                   // comment
  std::string PluginName;                // plugin_name
  std::optional<std::uint64_t> OwnerId;  // never serialised
  std::optional<Users> Owner;            // owner (null when absent)
  // Columns of datasource (and of view_datasource).
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("comment", Comment);
    v("plugin_name", PluginName);
    v("owner_id", OwnerId);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("comment", Comment);
    v("plugin_name", PluginName);
    v("owner", Owner);
  }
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
  template <class V>
  void columns(V& v) {
    Record.columns(v);
    v("author", Author);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    Record.visit(v);
    v("author", Author);
  }
};

// An entity's identifier and name (dependency listings).
struct EntityInfo {
  std::uint64_t Id = 0;
  std::string Name;
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("name", Name);
  }
};

}  // namespace manager::internal::models
