#pragma once
// The data-source repository: the only place that reads and writes the tables datasource and
// datasource_field. Field values are stored encrypted; encrypting them is the data-source service's job.
// Operations taking a context work on the transaction it carries, or on the metadata database.

#include <functional>
#include <memory>
#include <vector>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/repository/db/injector.hpp"

namespace manager::internal::repository::datasource_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

using FieldCallback = std::function<Status(const models::DatasourceField&)>;

class Repository {
 public:
  virtual ~Repository() = default;

  // Walks every datasource_field row locked for update ("select * from datasource_field for update")
  // and calls cb with each; stops at the first callback error. All rows are read (and locked) before the
  // first callback, so the callback may update them through the same handle. For schema migrations.
  virtual Status IterateFields(const db::DB& handle, const FieldCallback& cb) = 0;
  // Sets value of the field row with this identifier through the given handle.
  virtual Status UpdateFieldValue(const db::DB& handle, std::uint64_t field_id, const std::string& value) = 0;

  // The data source by id; none: an error of type "not found" (404).
  virtual Result<models::Datasource> GetByID(const Ctx& ctx, std::uint64_t id) = 0;
  // Its field rows in id order.
  virtual Result<std::vector<models::DatasourceField>> GetFields(const Ctx& ctx, std::uint64_t datasource_id) = 0;
  // Inserts the data source (owner, name, comment, plug-in); answers its id.
  virtual Result<std::uint64_t> Create(const Ctx& ctx, const models::Datasource& ds) = 0;
  // Inserts the field rows (values as given: cipher texts).
  virtual Status CreateFields(const Ctx& ctx, std::uint64_t datasource_id,
                              const std::vector<models::DatasourceField>& fields) = 0;
};

// Stops with "is nil!" when the extractor is missing.
std::shared_ptr<Repository> NewDatasourceRepo(std::shared_ptr<db::Extractor> extractor);

}  // namespace manager::internal::repository::datasource_repo
