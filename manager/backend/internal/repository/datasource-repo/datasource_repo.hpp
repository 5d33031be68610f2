#pragma once
// The data-source repository: the only place that reads and writes the tables datasource and
// datasource_field. Field values are stored encrypted; encrypting them is the data-source service's job.
// Operations taking a context work on the transaction it carries, or on the metadata database.

#include <functional>
#include <memory>
#include <vector>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/db-connector/query.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::datasource_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

using FieldCallback = std::function<Status(const models::DatasourceField&)>;

// The arguments of a list. OrderBy and OrderDirection are validated by the caller against fixed lists.
struct ListViewParams {
  // A query that already restricts the rows (the access-rights restriction), or none.
  std::optional<::db_connector::Query> SubQuery;
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;  // search text
  // Only these plug-ins' sources; a present but empty list matches no row.
  std::optional<std::vector<std::string>> IncludePlugins;
};

struct ListViewPage {
  std::vector<models::ViewDatasource> Rows;
  std::int64_t Total = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;

  // Walks every datasource_field row locked for update ("select * from datasource_field for update")
  // and calls cb with each; stops at the first callback error. All rows are read (and locked) before the
  // first callback, so the callback may update them through the same handle. For schema migrations.
  virtual Status IterateFields(const Ctx& ctx, const ::db_connector::tx::DB& handle, const FieldCallback& cb) = 0;
  // Sets value of the field row with this identifier through the given handle.
  virtual Status UpdateFieldValue(const Ctx& ctx, const ::db_connector::tx::DB& handle, std::uint64_t field_id,
                                  const std::string& value) = 0;

  // The data source by id; none: an error of type "not found" (404).
  virtual Result<models::Datasource> GetByID(const Ctx& ctx, std::uint64_t id) = 0;
  // Its field rows in id order.
  virtual Result<std::vector<models::DatasourceField>> GetFields(const Ctx& ctx, std::uint64_t datasource_id) = 0;
  // Inserts the data source (owner, name, comment, plug-in); answers its id.
  virtual Result<std::uint64_t> Create(const Ctx& ctx, const models::Datasource& ds) = 0;
  // Inserts the field rows (values as given: cipher texts).
  virtual Status CreateFields(const Ctx& ctx, std::uint64_t datasource_id,
                              const std::vector<models::DatasourceField>& fields) = 0;

  // True when another data source (id != id; 0 compares with all) has exactly this name.
  virtual Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) = 0;
  // Deletes the row (its fields go by the cascade; datasets keep a null data-source id).
  virtual Status Delete(const Ctx& ctx, const models::Datasource& ds) = 0;
  // Whether every identifier names a row (an identifier given twice counts twice; empty: true).
  virtual Result<bool> ExistsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // The sources the group holds a groups_rights row on.
  virtual Result<std::vector<models::EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) = 0;
  // As GetByID, with Owner read from the live users (absent when deleted or unset).
  virtual Result<models::Datasource> GetByIDWitnOwner(const Ctx& ctx, std::uint64_t id) = 0;
  // The rows with these identifiers (unknown ones are missing), in id order.
  virtual Result<std::vector<models::Datasource>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // The field row, provided it belongs to this data source; else "datasource field not found" (404).
  virtual Result<models::DatasourceField> GetFieldByID(const Ctx& ctx, std::uint64_t datasource_id,
                                                       std::uint64_t field_id) = 0;
  // A page of view_datasource rows (with owners) and the total of matching rows.
  virtual Result<ListViewPage> ListView(const Ctx& ctx, const ListViewParams& params) = 0;
  // One statement: rows with ID 0 are inserted (their DatasourceId); a row with an id replaces name and
  // value of that field only when it belongs to the row's DatasourceId, else writes nothing.
  virtual Status SaveFields(const Ctx& ctx, const std::vector<models::DatasourceField>& fields) = 0;
  // Writes every column of the row from the record; update_date becomes now.
  virtual Status UpdateAll(const Ctx& ctx, const models::Datasource& ds) = 0;
};

// Stops with "is nil!" when the extractor is missing.
std::shared_ptr<Repository> NewDatasourceRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::datasource_repo
