#pragma once
// The dataset repository: the one component that reads and writes the dataset tables (dataset,
// dataset_local, dataset_field, dataset_join, dataset_join_column, dataset_column_ref, dataset_lock, the
// view view_dataset) and the restriction members. It keeps no state: every operation runs on the handle
// the extractor gives for the context, so inside an injector transaction it takes part in it.
//
//   auto repo = NewDatasetRepo(extractor);
//   auto d = KV_TRY(repo->GetWithPreloads(ctx, id, {"Local", "Columns.Calculate.Variables"}));
//   bool started = KV_TRY(repo->UpdateState(ctx, id, models::DatasetState::Loading, ""));  // the reload guard
//
// Failures come back wrapped as "dataset_repo datasetRepo <operation> <step> failed"; the single reads
// answer the 404 service errors "dataset not found" / "dataset local not found".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/entities/entity.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::entities::EntityInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A dataset with the cache tables of its local part.
struct DatasetTables {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> local_id;
  std::string collection_name;          // the current table ("" without a local part)
  std::string pending_collection_name;  // the table a load fills ("" when none)
};

// The client API's dataset list. OrderBy must name a column of view_dataset (kViewOrderColumns) and
// OrderDirection be empty, ASC or DESC; anything else is the validation error of order_by (400).
struct ListViewParams {
  std::optional<::db_connector::Query> SubQuery;  // a base query with conditions already (access rights)
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;
  std::string Search;
  std::optional<models::DatasetState> State;
  std::optional<std::string> DatasetType;
  std::vector<std::uint64_t> IncludeIds;
  bool IncludeInternal = false;
};

// The module dataset list and the deletion of several datasets. OrderBy as in ListViewParams; Search
// filters the search column as ListView does. OrderBy must be in kDatasetOrderColumns.
struct ListParams {
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;
  std::string Search;
  std::optional<std::vector<std::uint64_t>> IncludeIds;
};

template <class T>
struct Page {
  std::vector<T> Rows;
  std::int64_t Total = 0;
};

// The columns ListView (view_dataset) and List (dataset) may be ordered by.
extern const std::vector<std::string_view> kViewOrderColumns;
extern const std::vector<std::string_view> kDatasetOrderColumns;

// The order of the columns read with a dataset: "order" ASC, or base_type then "order" ASC.
enum class ColumnOrder { Default, BaseType };

class Repository : public LoadRepository, public DataRestrictionsRepository {
 public:
  ~Repository() override = default;

  // Entity dependencies: id and name of the datasets of type local / joined of a data source or a group.
  virtual Result<std::vector<EntityInfo>> GetLocalDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetJoinedDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetLocalDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetJoinedDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) = 0;

  // Datasets still loading (state 0).
  virtual Result<std::vector<DatasetTables>> GetUnfinishedLoadTasks(const Ctx& ctx) = 0;
  // Those of the listed datasets still in state 0 become state 2 with the message; update_date is kept.
  virtual Status RejectUnfinishedLoadTasks(const Ctx& ctx, const std::string& message,
                                           const std::vector<std::uint64_t>& ids) = 0;
  // Internal (staging) datasets.
  virtual Result<std::vector<DatasetTables>> ListInternal(const Ctx& ctx) = 0;

  // Deletes the dataset row and its local part, then those of its columns that no other dataset links
  // and no join column names; answers the column rows removed (the record's Columns are loaded first).
  // Cache tables are not dropped. A lock or reload-schedule row of the dataset makes it fail.
  virtual Result<std::vector<models::Column>> Delete(const Ctx& ctx, models::Dataset& dataset) = 0;
  virtual Result<std::vector<models::Column>> Delete(const Ctx& ctx, const DatasetTables& dataset) = 0;

  // Reads. Names of GetWithPreloads: Fields, Local, Join, Join.JoinColumns, Join.JoinColumns.Column,
  // Columns (default order), Columns.Calculate, Columns.Calculate.Variables, DatasetLock, Owner, Datasource (the
  // record without its owner); a dotted name loads its parents too; none given loads all but Owner and
  // Datasource. An unknown name is an error.
  virtual Result<models::Dataset> GetWithPreloads(const Ctx& ctx, std::uint64_t id,
                                                  const std::vector<std::string>& preloads = {}) = 0;
  // The view row with only the named associations (Columns in the given order).
  virtual Result<models::ViewDataset> GetViewWithPreloads(const Ctx& ctx, std::uint64_t id, ColumnOrder order,
                                                          const std::vector<std::string>& preloads = {}) = 0;
  virtual Result<models::DatasetLocal> GetLocal(const Ctx& ctx, std::uint64_t local_id) = 0;

  // Lists.
  virtual Result<std::vector<models::Dataset>> ListLocal(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<std::vector<models::DatasetJoin>> ListJoin(const Ctx& ctx, std::uint64_t dataset_id) = 0;
  virtual Result<std::vector<models::DatasetJoinColumn>> ListDatasetJoinColumn(
      const Ctx& ctx, const std::vector<std::uint64_t>& join_ids) = 0;
  virtual Result<Page<models::ViewDataset>> ListView(const Ctx& ctx, const ListViewParams& params) = 0;
  virtual Result<Page<models::Dataset>> List(const Ctx& ctx, const ListParams& params,
                                             std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) = 0;
  virtual Result<Page<models::Dataset>> ListWithColumns(const Ctx& ctx, const ListParams& params,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<std::int64_t> offset) = 0;

  // Checks. AlreadyExists: another dataset than id (0: any) has exactly this name. ExistsByIds: every
  // listed id is a dataset and none repeats (an empty list: true).
  virtual Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) = 0;
  virtual Result<bool> ExistsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;

  // Writes of whole records. Create inserts the local record, the dataset (dates set), its fields, joins
  // with their join columns and a link per column; records with an id are only linked; ids are written
  // back. SaveDataset writes every column and every carried record in full (new ones inserted).
  virtual Status Create(const Ctx& ctx, models::Dataset& dataset) = 0;
  virtual Status SaveDataset(const Ctx& ctx, models::Dataset& dataset) = 0;
  // Writes the non-empty fields only (texts not empty, numbers not 0, flags true, optionals present),
  // update_date set; carried records as in Create, and a missing link added for every carried column.
  virtual Status Update(const Ctx& ctx, models::Dataset dataset) = 0;
  virtual Status UpdateDatasetLocal(const Ctx& ctx, models::DatasetLocal local) = 0;
  // An edit of the dataset's description: name, comment and search text as given (empty ones too), and
  // update_date; state, error message and count stay as a load wrote them.
  virtual Status UpdateDescription(const Ctx& ctx, const models::Dataset& dataset) = 0;
  // The local part's two stored schedule values, as given.
  virtual Status UpdateLocalSchedule(const Ctx& ctx, std::uint64_t local_id, std::int64_t schedule_time,
                                     const std::string& cron_string) = 0;
  // Writes the non-empty name and value of the field with the Id; no Id is an error.
  virtual Status UpdateDatasetField(const Ctx& ctx, models::DatasetField field) = 0;
  // last_update_data and update_date to now.
  virtual Status UpdateLastUpdateData(const Ctx& ctx, models::Dataset& dataset) = 0;

  // Holds a transaction-scoped advisory lock on the dataset's id until the caller's transaction ends: the
  // writers that rewrite a dataset's rows in place (inserts and overrides) run one at a time per dataset.
  virtual Status LockRowsWriter(const Ctx& ctx, std::uint64_t id) = 0;

  // Deletion lock: storing it passes an existing lock to the new owner; unlocking removes that owner's.
  virtual Status LockForDelete(const Ctx& ctx, std::uint64_t owner_id, std::uint64_t dataset_id) = 0;
  virtual Status UnlockForDelete(const Ctx& ctx, std::uint64_t owner_id, std::uint64_t dataset_id) = 0;

  // Columns of a dataset. AssociateColumn inserts a column without id first; an existing link stays.
  virtual Status AssociateColumn(const Ctx& ctx, models::Dataset& dataset, models::Column& column) = 0;
  // Inserts the join column (and a new Column it carries) under the join.
  virtual Status CreateJoinColumn(const Ctx& ctx, models::DatasetJoin& join, models::DatasetJoinColumn& column) = 0;
  // Takes the dataset's next storage-name number: one atomic increment of column_index (a missing counter
  // counts from 0), answering the value before it, so concurrent callers never get the same number.
  // A missing dataset is the 404 "dataset not found".
  virtual Result<std::int64_t> ReserveColumnIndex(const Ctx& ctx, std::uint64_t dataset_id) = 0;
  // Deletes the column row (its links and join columns go with it).
  virtual Status DeleteColumn(const Ctx& ctx, models::Column& column) = 0;
  // Deletes the links of the dataset to the columns; the columns stay.
  virtual Status DeleteColumnAssociations(const Ctx& ctx, models::Dataset& dataset,
                                          const std::vector<models::Column>& columns) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewDatasetRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_repo
