#pragma once
// The implementation of the dataset use case, one file per group of operations (frame, reloads, reading
// and locking, deleting, editing, unlocking and polling, creating).

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using UserAccessInfo = ::app_types::type_module::UserAccessInfo;

// Role right codes: 4 view datasets, 8 datasets full.
inline constexpr std::int64_t kMaskChange =
    services::role_model_service::kViewDatasets | services::role_model_service::kFullDatasets;
inline constexpr std::int64_t kMaskCreate = services::role_model_service::kFullDatasets;

// The bound of a state write that must follow a failed load start after its request ended.
inline constexpr std::chrono::seconds kAfterFailureTimeout{30};
// The bound of a reload's start by hand, which runs to its end without the request's cancellation: once the
// dataset is marked loading, a start cut off half-way would fail a dataset that is fine or leave a load
// whose completion is refused.
inline constexpr std::chrono::seconds kReloadStartTimeout{60};

inline Error wrap(const Error& e, const char* op, const char* step) {
  return e.wrap(fmt::format("dataset_use_case useCase {} {} failed", op, step));
}
inline std::unexpected<Error> fail(const Error& e, const char* op, const char* step) {
  return std::unexpected(wrap(e, op, step));
}
inline std::unexpected<Error> forbidden(std::string message) {
  return std::unexpected(se::Forbidden(std::move(message)).error());
}
inline std::unexpected<Error> bad_request(std::string message) {
  return std::unexpected(se::BadRequest(std::move(message)).error());
}

class useCase final : public Interface {
 public:
  explicit useCase(Deps d);

  // creating merged datasets
  Result<ResponseCreateMerge> CreateDatasetMerge(const UserContext& uc, const RequestCreateMerge& req) override;
  // creating local datasets
  Result<models::Dataset> CreateLocalDataset(const UserContext& uc, const CreateLocalParams& params) override;
  // deleting
  Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids, const std::string& password) override;
  // reading, listing, locking
  Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id, const GetParams& params) override;
  Result<ResponseList> ListView(const UserContext& uc, dsr::ListViewParams params) override;
  Status Lock(const UserContext& uc, std::uint64_t id, const std::string& password) override;
  // rows from a staging dataset; replacing the query
  Result<ReturnScheme> InsertData(const UserContext& uc, std::uint64_t id, const InsertParams& params,
                                  bool apply) override;
  Result<ReturnScheme> OverrideData(const UserContext& uc, std::uint64_t id, const OverrideParams& params,
                                    bool apply) override;
  Result<models::Dataset> ReplaceSql(const UserContext& uc, std::uint64_t id, const RequestReplaceSql& req) override;
  Result<ResponseReplaceSqlPreview> ReplaceSqlPreview(const UserContext& uc, std::uint64_t id,
                                                      const RequestReplaceSqlPreview& req) override;
  // reloads and their schedules
  Status UpdateData(const UserContext& uc, std::uint64_t id) override;
  Status ScheduleUpdateData(const UserContext& uc, DatasetUpdateSchedule& schedule) override;
  Result<DatasetUpdateSchedule> GetScheduleUpdateInfo(const UserContext& uc, std::uint64_t id) override;
  Status PerformScheduledUpdate(const Ctx& ctx, std::uint64_t job_id) override;
  // editing
  Result<models::Dataset> Update(const UserContext& uc, std::uint64_t id, const RequestUpdate& req) override;
  Result<models::Dataset> UpdateLocal(const UserContext& uc, std::uint64_t id, const RequestBody& req) override;
  // unlocking, polling, the analytics hand-over
  Status Unlock(const UserContext& uc, std::uint64_t id, const std::string& password) override;
  Result<std::vector<models::Dataset>> PingState(const UserContext& uc, const PingStateRequest& req) override;
  Result<std::string> Redirect(const UserContext& uc, std::uint64_t id) override;

 private:
  // Role mask 12, then edit right on both datasets.
  Status checkAccess(const UserContext& uc, std::uint64_t a, std::uint64_t b);
  // The dataset with its lock, owner, columns, fields and local part.
  Result<models::Dataset> getDatasetById(const Ctx& ctx, std::uint64_t id);
  // A created dataset carries its data source's record (its audit record names the source); a failed read
  // is logged and leaves it without.
  void attachDatasource(const Ctx& ctx, models::Dataset& dataset, const char* op);
  static void createSearchField(models::Dataset& dataset);
  // The caller's level on the dataset; false when below the level (errors wrapped for op).
  Result<services::access_rights_service::HasAccess> has_access(const UserContext& uc, std::uint64_t id,
                                                                ar::AccessRight level, const char* op);
  // The caller's password against the stored hash: 400 "wrong credentials" on a mismatch.
  Status check_password(const UserContext& uc, const std::string& password, const char* op);
  // Drops the dataset's cache tables (none for a merged dataset).
  Status dropCacheTable(const Ctx& ctx, const std::optional<models::DatasetLocal>& local);
  // Writes name, comment, search text and update_date (and the local part's schedule values when given),
  // then replaces the given rights lists, in one transaction.
  Status updateEntity(const Ctx& ctx, const std::optional<std::vector<ar::UsersRights>>& users,
                      const std::optional<std::vector<ar::GroupsRights>>& groups, models::Dataset& dataset,
                      bool with_local);
  // Merged datasets.
  Status validate(const UserContext& uc, const RequestCreateMerge& req);
  Result<std::pair<std::vector<models::DatasetJoinColumn>, std::vector<models::Column>>> createColumns(
      const Ctx& ctx, const std::vector<JoinColumnInfo>& columns);
  Result<models::DatasetJoinMetadata> getJoinInfo(const Ctx& ctx, std::optional<std::uint64_t> datasource_id,
                                                  const JoinTableInfo& entry);
  void createIndexes(const Ctx& ctx, const std::vector<JoinTableInfo>& entries);
  // The audit record after the answer, when the context carries an audit logger.
  void audit(const UserContext& uc, const std::string& action, std::uint64_t id, const std::string& name);
  // Inserts and overrides. A combination answers its page and, for an override, the target's new column
  // list and the target columns it no longer has.
  struct Combined {
    ReturnScheme answer;
    std::optional<std::vector<models::Column>> columns;
    std::vector<models::Column> dropped;
  };
  using CombineFn =
      std::function<Result<Combined>(const Ctx&, models::Dataset& target, models::Dataset& staging, bool replace)>;
  Result<std::pair<models::Dataset, models::Dataset>> rowSources(const Ctx& ctx, std::uint64_t id,
                                                                 std::uint64_t staging_id, bool apply, const char* op);
  // The shared frame: access, the checks, then the combination; an apply runs under the dataset's rows
  // lock in one transaction with its record writes and announces the update afterwards.
  Result<ReturnScheme> combineRows(const UserContext& uc, std::uint64_t id, std::uint64_t staging_id, bool apply,
                                   const char* op, const CombineFn& combine);
  // Replacing the query.
  struct QuerySource {
    models::Dataset dataset;
    models::Datasource source;
    std::shared_ptr<services::ms_manager_service::MsPoint> plugin;
    std::vector<::service::FieldValue> connect;
    std::vector<::manager::internal::tools::ms_manager::ColumnDescription> columns;
  };
  Status checkAccessAndRightsForReplaceSql(const UserContext& uc, std::uint64_t id, std::uint64_t datasource_id);
  // The dataset (local), its new data source, the plug-in and the new query's columns (no repeated name).
  Result<QuerySource> describeQuery(const Ctx& ctx, std::uint64_t id, std::uint64_t datasource_id,
                                    const std::string& sql, const char* op);
  Status applyColumnChanges(const Ctx& ctx, std::vector<ColumnChange>& changes);
  void sendColumnEvents(const Ctx& ctx, const std::vector<ColumnChange>& changes);

  // Runs fn on the background executor; a full queue is logged.
  void background(const char* what, std::function<void()> fn);

  Deps d_;
};

}  // namespace manager::internal::use_cases::dataset_use_case
