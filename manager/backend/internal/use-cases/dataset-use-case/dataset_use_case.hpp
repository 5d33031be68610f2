#pragma once
// The dataset use case: everything that reads or changes datasets as a whole (creating local and merged
// datasets, reading, listing, editing, locking, deleting, reloading by hand and on a schedule). It keeps no
// state: every piece of it is in the metadata database, the cache store, Redis or the job scheduler.
//
//   auto datasets = dataset_use_case::NewUseCase(std::move(deps));     // every dependency given, else "is nil!"
//   KV_CHECK(datasets->UpdateData(uc, id));                            // one load per dataset at a time
//   KV_CHECK(datasets->PerformScheduledUpdate(ctx, job_id));           // the scheduler consumer's call
//
// Rules shared by every operation:
// - Role masks first: 12 (right code 4 or 8) for operations that change an existing dataset, 8 for
//   creating; then the caller's level on the dataset itself (1 read, 2 edit, 3 full).
// - Failures of callees come back wrapped as "dataset_use_case useCase <operation> <step> failed"; a
//   ServiceError inside the chain decides the HTTP answer.
// - Multi-row writes run in one metadata transaction; what follows a commit (replication events, audit
//   records) only logs its failures.
// - No dataset is locked in memory: the repository's conditional move to loading (StartLoading, which names
//   the new pending table in the same statement) is the only guard between reloads, so two managers on one
//   database still start one load. Inserts and overrides that rewrite a dataset's table hold a transaction
//   advisory lock on its id.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/drivers/engine.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/remote/kestro-anal/remote.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/dataset-schedule-update-repo/dataset_schedule_update_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"
#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/pkg/scheduler/scheduler.hpp"

namespace manager::internal::use_cases::dataset_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
namespace ar = repository::access_rights_repo;
namespace dsr = repository::dataset_repo;
namespace schedules = repository::dataset_schedule_update_repo;

// The metadata (row count) of a dataset's table as the data query service collects it.
class MetadataCollector {
 public:
  virtual ~MetadataCollector() = default;
  virtual Result<models::DatasetMetadata> CollectMetadata(const Ctx& ctx, std::uint64_t dataset_id) = 0;
};

// Get: the order of the dataset's columns.
struct GetParams {
  dsr::ColumnOrder OrderColumns = dsr::ColumnOrder::Default;
};

struct ResponseGet {
  models::ViewDataset View;
  ar::AccessRight AccessRight = 0;
  std::vector<ar::UsersRights> UsersRights;
  std::vector<ar::GroupsRights> GroupsRights;
};

// One row of ListView: the dataset and the caller's level on it.
struct ResponseListView {
  models::ViewDataset View;
  ar::AccessRight AccessRight = 0;
};

struct ResponseList {
  std::vector<ResponseListView> Rows;
  std::int64_t Total = 0;
};

// A dataset's reload schedule as the schedule routes exchange it.
struct DatasetUpdateSchedule {
  schedules::DatasetUpdateSchedule DatasetSchedule;  // always given on input
  bool HasSchedule = true;                           // output: false when none is stored
  std::uint64_t DatasetID = 0;
  std::optional<models::Dataset> Dataset;  // output only
  std::vector<::manager::pkg::scheduler::ScheduledJobAttributes> ScheduledJobs;
  std::optional<::manager::pkg::scheduler::Time> NextFireTime;  // output only
};

// Editing. An absent list leaves the stored rights of that kind; a present one (even empty) replaces them.
struct RequestUpdate {
  std::string Name;
  std::string Comment;
  std::optional<std::vector<ar::GroupsRights>> Groups;
  std::optional<std::vector<ar::UsersRights>> Users;
};
struct RequestBody {
  std::string Name;
  std::string Comment;
  std::optional<std::vector<ar::UsersRights>> Users;
  std::optional<std::vector<ar::GroupsRights>> Groups;
  std::int64_t ScheduleTime = 0;
  std::string CronString;
};

struct PingStateRequest {
  std::vector<std::uint64_t> Ids;
};

// Insert and override from an internal (staging) dataset. The answer is the data query's result record:
// one page of the combined rows, their total and, when asked for, the column keys ("0", "1", ...).
using ReturnScheme = services::dataset_service::ReturnScheme;
using ColumnKey = services::rule_builders::ColumnKey;

// Column positions count from 0 in each dataset's column order. A permutation pair [from, to] moves the
// staging column at from to to, applied pair by pair.
struct InsertParams {
  std::uint64_t InternalDatasetId = 0;
  std::vector<std::vector<int>> PermutList;
  bool GetColumns = false;
  std::uint64_t Limit = 0;
  std::uint64_t Offset = 0;
  template <class V>
  void visit(V& v) {
    v("internal_dataset_id", InternalDatasetId);
    v("permutation_list", PermutList);
    v("get_columns", GetColumns);
    v("limit", Limit);
    v("offset", Offset);
  }
};
struct OverrideParams {
  std::uint64_t InternalDatasetId = 0;
  // target position -> staging position, the positions written as decimal text (JSON object keys)
  std::optional<std::map<std::string, int>> ColumnsToOverride;
  std::vector<std::vector<int>> PermutList;
  bool KeepColumns = false;
  bool GetColumns = false;
  std::uint64_t Limit = 0;
  std::uint64_t Offset = 0;
  template <class V>
  void visit(V& v) {
    v("internal_dataset_id", InternalDatasetId);
    v("columns_to_override", ColumnsToOverride);
    v("permutation_list", PermutList);
    v("keep_columns", KeepColumns, ::tools::json::kOmitEmpty);
    v("get_columns", GetColumns);
    v("limit", Limit, ::tools::json::kOmitEmpty);
    v("offset", Offset, ::tools::json::kOmitEmpty);
  }
};

// Replacing a dataset's query.
struct RequestReplaceSql {
  std::uint64_t DatasourceId = 0;
  std::string SqlString;
  template <class V>
  void visit(V& v) {
    v("datasourceId", DatasourceId);
    v("sqlString", SqlString);
  }
};
struct RequestReplaceSqlPreview {
  std::uint64_t DatasourceId = 0;
  std::string SqlString;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string OrderBy;         // empty, or the name of a column of the new query
  std::string OrderDirection;  // "desc" in any case sorts descending, anything else ascending
  template <class V>
  void visit(V& v) {
    v("datasourceId", DatasourceId);
    v("sqlString", SqlString);
    v("limit", Limit);
    v("offset", Offset);
    v("order_by", OrderBy);
    v("order_direction", OrderDirection);
  }
};
// How a column fares when the query is replaced: "old" keeps identity and format, "change" keeps the
// identity with a new base type and the default format, "new" is created, "remove" is deleted.
namespace column_status {
inline constexpr const char* kOld = "old";
inline constexpr const char* kChange = "change";
inline constexpr const char* kNew = "new";
inline constexpr const char* kRemove = "remove";
}  // namespace column_status
struct ColumnChange {
  models::Column Column;
  std::string Status;
  std::string Key;  // preview only: "0", "1", ... over the changes that are not removals
};
struct ResponseReplaceSqlPreview {
  std::int64_t Total = 0;
  std::vector<ColumnChange> ColumnChanges;
  std::vector<nlohmann::ordered_json> Rows;  // objects: change key -> value
};

// A merged dataset: a join of local datasets (no DatasourceId) or of tables of one source database.
struct JoinColumnInfo {
  std::optional<std::string> Id;  // a source column's name, or the decimal id of a column of the manager
  std::string Name;
  std::optional<std::string> Type;
};
struct JoinTableInfo {
  std::optional<std::uint64_t> Id;  // the local dataset supplying the table (no data source)
  std::string Name;
  std::optional<std::string> Scheme;
  std::vector<JoinColumnInfo> Columns;
  std::optional<std::string> JoinType;
  std::optional<std::string> JoinTable;  // without a data source: the decimal id of a dataset
  std::optional<std::string> JoinColumn;
  std::optional<std::string> ForeignKey;
};
struct RequestCreateMerge {
  std::string Name;
  std::string Comment;
  std::vector<ar::UsersRights> Users;
  std::vector<ar::GroupsRights> Groups;
  std::optional<std::uint64_t> DatasourceId;
  std::vector<JoinTableInfo> Join;
};
// The rights are stored; the answer's lists stay empty.
struct ResponseCreateMerge {
  models::Dataset Dataset;
  std::vector<ar::UsersRights> Users;
  std::vector<ar::GroupsRights> Groups;
};

// A new local dataset's column as the creation form gives it.
struct ColumnInfo {
  std::string Name;
  std::string FieldType;
  ::cache_connector::common::ColumnType BaseType = ::cache_connector::common::ColumnType::Text;
  std::string SourcePath;
  std::string Path;
};

struct CreateLocalParams {
  std::string Name;
  std::string Comment;
  std::vector<ar::UsersRights> Users;
  std::vector<ar::GroupsRights> Groups;
  std::int64_t ScheduleTime = 0;
  std::string CronString;
  std::optional<std::uint64_t> DatasourceId;
  std::string PluginName;
  std::optional<std::vector<models::DatasetField>> Fields;
  std::vector<ColumnInfo> Columns;
  std::optional<std::int64_t> ProgressType;
  bool Internal = false;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<ResponseCreateMerge> CreateDatasetMerge(const UserContext& uc, const RequestCreateMerge& req) = 0;
  virtual Result<models::Dataset> CreateLocalDataset(const UserContext& uc, const CreateLocalParams& params) = 0;
  virtual Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids, const std::string& password) = 0;
  virtual Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id, const GetParams& params) = 0;
  virtual Result<DatasetUpdateSchedule> GetScheduleUpdateInfo(const UserContext& uc, std::uint64_t id) = 0;
  // Insert (union) and override from a staging dataset into the local dataset id. Without apply only one page
  // of the combined rows is answered; with apply the dataset's table is rewritten, the staging dataset goes,
  // the count and last update time are written and "dataset updated" is announced. The staging dataset must
  // be internal and loaded (state 1), the dataset not loading; applies on one dataset run one at a time.
  virtual Result<ReturnScheme> InsertData(const UserContext& uc, std::uint64_t id, const InsertParams& params,
                                          bool apply) = 0;
  // Params' SubQuery is replaced by the caller's readable datasets.
  virtual Result<ResponseList> ListView(const UserContext& uc, dsr::ListViewParams params) = 0;
  virtual Status Lock(const UserContext& uc, std::uint64_t id, const std::string& password) = 0;
  virtual Result<ReturnScheme> OverrideData(const UserContext& uc, std::uint64_t id, const OverrideParams& params,
                                            bool apply) = 0;
  // A fired job: no user, no transaction. Ends the job's run with FinalizeJob, or RemoveJob without a link.
  virtual Status PerformScheduledUpdate(const Ctx& ctx, std::uint64_t job_id) = 0;
  // The datasets among the ids that exist and that the caller may read, with their local parts.
  virtual Result<std::vector<models::Dataset>> PingState(const UserContext& uc, const PingStateRequest& req) = 0;
  virtual Result<std::string> Redirect(const UserContext& uc, std::uint64_t id) = 0;
  // Points a local dataset at another query: the columns are matched by name (kept, retyped, created,
  // removed), the query and data source stored and a load of type 16 started. A query the plug-in cannot
  // describe, repeated column names or a dataset that loads are refused (400) and change nothing.
  virtual Result<models::Dataset> ReplaceSql(const UserContext& uc, std::uint64_t id, const RequestReplaceSql& req) = 0;
  // The same matching and one page of the new query's rows, keyed by the changes' keys; writes nothing.
  virtual Result<ResponseReplaceSqlPreview> ReplaceSqlPreview(const UserContext& uc, std::uint64_t id,
                                                              const RequestReplaceSqlPreview& req) = 0;
  // Replaces the dataset's jobs, links and schedule row in one transaction; ScheduledJobs get their ids.
  virtual Status ScheduleUpdateData(const UserContext& uc, DatasetUpdateSchedule& schedule) = 0;
  virtual Status Unlock(const UserContext& uc, std::uint64_t id, const std::string& password) = 0;
  virtual Result<models::Dataset> Update(const UserContext& uc, std::uint64_t id, const RequestUpdate& req) = 0;
  virtual Status UpdateData(const UserContext& uc, std::uint64_t id) = 0;
  virtual Result<models::Dataset> UpdateLocal(const UserContext& uc, std::uint64_t id, const RequestBody& req) = 0;
};

// Where the use case logs what does not change an answer (failed events, audit records, skipped jobs).
struct Logs {
  std::function<void(const std::string&)> info, error;
};

struct Deps {
  std::shared_ptr<repository::users_repo::Repository> users;
  std::shared_ptr<services::role_model_service::Service> role_model;
  std::shared_ptr<services::access_rights_service::Service> access;
  std::shared_ptr<services::importer_service::Interface> importer;
  std::shared_ptr<MetadataCollector> metadata;
  // the cache engine of the manager's cache store
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<dsr::Repository> datasets;
  std::shared_ptr<ar::Repository> rights_repo;
  std::shared_ptr<repository::column_repo::Repository> columns;
  std::shared_ptr<repository::datasource_repo::Repository> datasources;
  std::shared_ptr<services::datasource_service::Interface> datasource_service;
  // the analytics product's guest log-in, and the clock of the temporary user names
  ::tools::remote::kestro_anal::InterfacePtr analytics;
  std::shared_ptr<::tools::platform::Clock> clock;
  std::shared_ptr<schedules::Repository> schedules;
  ::manager::pkg::scheduler::Scheduler* scheduler = nullptr;
  std::shared_ptr<services::websocket_service::Interface> browsers;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> column_producer;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> dataset_producer;
  // the plug-in processes (the columns and rows of a replaced query)
  std::shared_ptr<services::ms_manager_service::Interface> plugins;
  // the "dataset updated" notification after an insert or override; null when the broker publisher could
  // not be made (each apply then logs the missing notification)
  std::shared_ptr<services::dataset_updated_producer::Interface> load_events;
  // background tasks (audit records, counts); the owner drains it before the use case goes
  std::shared_ptr<::tools::platform::Executor> background;
  Logs logs;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

// The temporary guest name of the analytics hand-over at a local time: tmp_user_7_311224_235905.
std::string GenerateTmpUserName(std::uint64_t user_id, const std::tm& local);

// The search text of a dataset: the lower-case name, the byte 0x7F, the lower-case comment.
std::string SearchText(const std::string& name, const std::string& comment);

}  // namespace manager::internal::use_cases::dataset_use_case
