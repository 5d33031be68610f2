#pragma once
// Datasets (table dataset) and the records around them: state, lock, fields, joins, the local part.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {

// Stored as a 64-bit integer in dataset.state.
enum class DatasetState : std::int64_t { Loading = 0, Loaded = 1, Error = 2 };
inline ::tools::db::Value to_db(DatasetState s) { return ::tools::db::Value(static_cast<std::int64_t>(s)); }

// Table dataset_lock: at most one per dataset.
struct DatasetLock {
  std::uint64_t OwnerId = 0;    // owner_id
  std::uint64_t DatasetId = 0;  // dataset_id
  bool operator==(const DatasetLock&) const = default;
};

// Every insert of a lock is an upsert: on a conflict with uk_dataset_lock_dataset the row takes the new
// values, so the lock passes to the new owner.
Status InsertDatasetLock(::tools::db::Conn& conn, const DatasetLock& lock);

// Table dataset_field.
struct DatasetField {
  std::uint64_t Id = 0;         // id
  std::uint64_t DatasetId = 0;  // hidden
  std::string Name;             // name
  std::string Value;            // value
  bool operator==(const DatasetField&) const = default;
};

struct DatasetJoinMetadata {
  std::string CurrentCollection;  // current_collection
  std::string JoinTablePath;      // join_table_path
  std::string JoinColumnPath;     // join_column_path
  std::string ForeignKeyPath;     // foreign_key_path
  bool operator==(const DatasetJoinMetadata&) const = default;
};

// Table dataset_join_column.
struct DatasetJoinColumn {
  std::uint64_t Id = 0;
  std::uint64_t DatasetJoinId = 0;  // dataset_join_id
  std::uint64_t ColumnId = 0;       // column_id
  bool operator==(const DatasetJoinColumn&) const = default;
};

// Table dataset_join.
struct DatasetJoin {
  std::uint64_t Id = 0;
  std::uint64_t DatasetId = 0;   // dataset_id
  std::string JoinType;          // join_type
  DatasetJoinMetadata Metadata;  // embedded
  std::vector<DatasetJoinColumn> Columns;
  bool operator==(const DatasetJoin&) const = default;
};

// Table dataset_local.
struct DatasetLocal {
  BaseModel Base;
  std::string Collection;  // collection
  std::string Query;       // query
  bool operator==(const DatasetLocal&) const = default;
};

struct DatasetMetadata {
  std::int64_t Count = 0;  // count
  bool operator==(const DatasetMetadata&) const = default;
};

struct Dataset {
  BaseModel Base;
  std::optional<UTCTime> LastUpdateData;           // last_update_data
  std::string Name;                                // name
  std::string Comment;                             // comment
  DatasetState State = DatasetState::Loading;      // state
  std::string DatasetType;                         // type (column dataset_type)
  std::string ErrorMessage;                        // error_message
  std::vector<DatasetJoin> Join;                   // join
  std::optional<std::uint64_t> LocalId;            // local_id
  std::optional<DatasetLocal> Local;               // local
  std::vector<DatasetField> Fields;                // fields
  std::optional<std::uint64_t> DatasourceId;       // datasource_id
  std::optional<models::Datasource> Datasource;    // datasource
  std::string ColumnIndex;                         // hidden
  std::vector<Column> Columns;                     // columns (through dataset_column_ref)
  std::optional<std::uint64_t> OwnerId;            // hidden
  std::optional<Users> Owner;                      // owner
  std::string Search;                              // hidden
  std::optional<models::DatasetLock> DatasetLock;  // lock
  DatasetMetadata Metadata;                        // metadata {count}
  std::string DataAccessRestriction;               // data_access_restriction
  bool Internal = false;                           // internal

  // One cache column per column, in column order: its path and base type.
  std::vector<::cache_connector::common::Column> GetColumnListInfoType() const;
  // Column id -> column.
  std::unordered_map<std::uint64_t, const Column*> GetColumnById() const;
};

void to_json(nlohmann::ordered_json& j, const Dataset& d);
void from_json(const nlohmann::json& j, Dataset& d);

}  // namespace manager::internal::models
