#pragma once
// Datasets (table dataset) and the records around them: state, lock, fields, joins, the local part.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

// Stored as a 64-bit integer in dataset.state.
enum class DatasetState : std::int64_t { Loading = 0, Loaded = 1, Error = 2 };
inline ::tools::db::Value to_db(DatasetState s) { return ::tools::db::Value(static_cast<std::int64_t>(s)); }

// The texts of dataset.dataset_type.
namespace dataset_type {
inline constexpr std::string_view kLocal = "local";    // rows in a collection of the cache store
inline constexpr std::string_view kJoined = "joined";  // rows joined from other collections or source tables
}  // namespace dataset_type
bool IsDatasetType(std::string_view text);

// The texts of dataset.data_access_restriction (default allow-all).
namespace data_access_restriction {
inline constexpr std::string_view kAllowAll = "allow-all";
inline constexpr std::string_view kAllowSelect = "allow-select";
inline constexpr std::string_view kRestrictSelect = "restrict-select";
inline constexpr std::string_view kRestrictAll = "restrict-all";
}  // namespace data_access_restriction
bool IsDataAccessRestriction(std::string_view text);

// The kind of a load, carried from its start to its completion.
enum class LoadDataType : std::int64_t {
  ManualReload = 1,
  ScheduledReload = 2,
  InsertFromInternal = 3,  // no load runs; selects the event only
  FirstLoad = 4,           // a new local dataset without a data source
  FirstLoadFromSource = 8,
  QueryReplaced = 16,
  InternalLoad = 32,
};
// The routing key announcing a completed load of the kind: notifications.dataset_loaded for 4 and 8,
// notifications.dataset_updated for 1 to 3, none for 16, 32 and unknown values.
std::optional<std::string_view> LoadedEventRoutingKey(std::int64_t load_type);

// Table dataset_lock: at most one per dataset.
struct DatasetLock {
  std::uint64_t OwnerId = 0;    // owner_id
  std::uint64_t DatasetId = 0;  // dataset_id
  bool operator==(const DatasetLock&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("owner_id", OwnerId);
    v("dataset_id", DatasetId);
  }
};

// Every insert of a lock is an upsert: on a conflict with uk_dataset_lock_dataset the row takes the new
// values, so the lock passes to the new owner.
Status InsertDatasetLock(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn, const DatasetLock& lock);

// Table dataset_field.
struct DatasetField {
  std::uint64_t Id = 0;         // id
  std::uint64_t DatasetId = 0;  // hidden
  std::string Name;             // name
  std::string Value;            // value
  bool operator==(const DatasetField&) const = default;
  template <class V>
  void columns(V& v) {
    v("id", Id);
    v("dataset_id", DatasetId);
    v("name", Name);
    v("value", Value);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("name", Name);
    v("value", Value);
  }
};

struct DatasetJoinMetadata {
  std::string CurrentCollection;  // current_collection
  std::string JoinTablePath;      // join_table_path
  std::string JoinColumnPath;     // join_column_path
  std::string ForeignKeyPath;     // foreign_key_path
  bool operator==(const DatasetJoinMetadata&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("current_collection", CurrentCollection);
    v("join_table_path", JoinTablePath);
    v("join_column_path", JoinColumnPath);
    v("foreign_key_path", ForeignKeyPath);
  }
};

// Table dataset_join_column. JSON: id, dataset_join_id, name, type (the column is not written).
struct DatasetJoinColumn {
  std::uint64_t Id = 0;
  std::uint64_t DatasetJoinId = 0;       // dataset_join_id
  std::uint64_t ColumnId = 0;            // column_id
  std::optional<models::Column> Column;  // by column_id, loaded on request
  std::string Name;                      // name
  std::optional<std::string> Type;       // type
  // The stored members (the loaded Column aside).
  bool operator==(const DatasetJoinColumn& o) const {
    return Id == o.Id && DatasetJoinId == o.DatasetJoinId && ColumnId == o.ColumnId && Name == o.Name && Type == o.Type;
  }
  template <class V>
  void columns(V& v) {
    v("id", Id);
    v("dataset_join_id", DatasetJoinId);
    v("column_id", ColumnId);
    v("name", Name);
    v("type", Type);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("dataset_join_id", DatasetJoinId);
    v("name", Name);
    v("type", Type);
  }
};

// Table dataset_join: one source table of a joined dataset. JSON: id, dataset_id, name, scheme, columns,
// join_type, join_table, join_column, foreign_key, metadata.
struct DatasetJoin {
  std::uint64_t Id = 0;
  std::uint64_t DatasetId = 0;             // dataset_id
  std::string Name;                        // name
  std::optional<std::string> Scheme;       // scheme
  std::vector<DatasetJoinColumn> Columns;  // JSON columns: rows of dataset_join_column
  std::optional<std::string> JoinType;     // join_type (absent for the main table)
  std::optional<std::string> JoinTable;    // join_table
  std::optional<std::string> JoinColumn;   // join_column
  std::optional<std::string> ForeignKey;   // foreign_key
  DatasetJoinMetadata Metadata;            // embedded
  bool operator==(const DatasetJoin&) const = default;
  template <class V>
  void columns(V& v) {
    v("id", Id);
    v("dataset_id", DatasetId);
    v("name", Name);
    v("scheme", Scheme);
    v("join_type", JoinType);
    v("join_table", JoinTable);
    v("join_column", JoinColumn);
    v("foreign_key", ForeignKey);
    v("current_collection", Metadata.CurrentCollection);
    v("join_table_path", Metadata.JoinTablePath);
    v("join_column_path", Metadata.JoinColumnPath);
    v("foreign_key_path", Metadata.ForeignKeyPath);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("dataset_id", DatasetId);
    v("name", Name);
    v("scheme", Scheme);
    v("columns", Columns);
    v("join_type", JoinType);
    v("join_table", JoinTable);
    v("join_column", JoinColumn);
    v("foreign_key", ForeignKey);
    v("metadata", Metadata);
  }
};

// Table dataset_local: the loading state of a dataset kept in the cache store.
struct DatasetLocal {
  BaseModel Base;
  std::int64_t ScheduleTime = 0;      // schedule_time
  std::string CronString;             // cron_string
  std::string QueueUid;               // queue_uid
  std::int64_t ProgressTotal = 0;     // progress_total
  std::int64_t ProgressCurrent = 0;   // progress_current
  std::int64_t ProgressType = 0;      // progress_type
  std::string PluginName;             // plugin_name
  std::string CollectionName;         // collection_name
  std::string PendingCollectionName;  // pending_collection_name
  bool operator==(const DatasetLocal&) const = default;
  // The JSON keys are the column names.
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("schedule_time", ScheduleTime);
    v("cron_string", CronString);
    v("queue_uid", QueueUid);
    v("progress_total", ProgressTotal);
    v("progress_current", ProgressCurrent);
    v("progress_type", ProgressType);
    v("plugin_name", PluginName);
    v("collection_name", CollectionName);
    v("pending_collection_name", PendingCollectionName);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    columns(v);
  }
};

struct DatasetMetadata {
  std::int64_t Count = 0;  // count
  bool operator==(const DatasetMetadata&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("count", Count);
  }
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
  std::int64_t ColumnIndex = 0;                    // hidden
  std::vector<Column> Columns;                     // columns (through dataset_column_ref)
  std::optional<std::uint64_t> OwnerId;            // hidden
  std::optional<Users> Owner;                      // owner
  std::string Search;                              // hidden
  std::optional<models::DatasetLock> DatasetLock;  // lock
  DatasetMetadata Metadata;                        // metadata {count}
  std::string DataAccessRestriction;               // data_access_restriction
  bool Internal = false;                           // internal

  // The columns of table dataset (the relations are read by the repositories).
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("last_update_data", LastUpdateData);
    v("name", Name);
    v("comment", Comment);
    v("state", State);
    v("dataset_type", DatasetType);
    v("error_message", ErrorMessage);
    v("local_id", LocalId);
    v("datasource_id", DatasourceId);
    v("column_index", ColumnIndex);
    v("owner_id", OwnerId);
    v("search", Search);
    v("count", Metadata.Count);
    v("data_access_restriction", DataAccessRestriction);
    v("internal", Internal);
  }

  // One cache column per column, in column order: its path and base type.
  std::vector<::cache_connector::common::Column> GetColumnListInfoType() const;
  // Column id -> column.
  std::unordered_map<std::uint64_t, const Column*> GetColumnById() const;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("last_update_data", LastUpdateData);
    v("name", Name);
    v("comment", Comment);
    v("state", State);
    v("type", DatasetType);
    v("error_message", ErrorMessage);
    v("join", Join);
    v("local_id", LocalId);
    v("local", Local);
    v("fields", Fields);
    v("datasource_id", DatasourceId);
    v("datasource", Datasource);
    v("columns", Columns);
    v("owner", Owner);
    v("lock", DatasetLock);
    v("metadata", Metadata);
    v("data_access_restriction", DataAccessRestriction);
    v("internal", Internal);
  }
};

// view_dataset: a dataset row with its data source's name and plug-in and its author's name. JSON: the
// dataset's keys, then datasource_name, datasource_type, author.
struct ViewDataset {
  static constexpr const char* kTable = "view_dataset";
  models::Dataset Dataset;
  std::string DatasourceName, DatasourceType, Author;
  template <class V>
  void columns(V& v) {
    Dataset.columns(v);
    extra(v);
  }
  template <class V>
  void visit(V& v) {
    Dataset.visit(v);
    extra(v);
  }

 private:
  template <class V>
  void extra(V& v) {
    v("datasource_name", DatasourceName);
    v("datasource_type", DatasourceType);
    v("author", Author);
  }
};

}  // namespace manager::internal::models
