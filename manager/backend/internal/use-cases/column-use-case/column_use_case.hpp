#pragma once
// The column use case: the columns of one dataset (list, read, add, rename and format, reset the format,
// delete), the change of a column's base type with its background conversion, and calculated columns
// (create, edit, preview). It keeps no state between calls.
//
//   auto columns = column_use_case::NewUseCase(role_model, access, cache, column_repo, std::move(deps));
//   auto col = KV_TRY(columns->Update(uc, dataset_id, column_id, edit));  // a conversion goes on behind
//
// Rules shared by every operation:
// - Role mask 12 (codes 4 or 8) and then the caller's level on the dataset (1 read, 2 edit); List asks the
//   level alone.
// - Every write asks the column producer first and writes nothing while it is broken; the replication
//   event follows the commit, and a failed publication is only logged.
// - Storage names "col_N" come from the dataset's counter by one atomic increment in the database.
// - A conversion starts only after the edit committed: the dataset goes to state 0 by the conditional
//   state update inside the edit's transaction (a dataset loading already refuses the edit with 400), the
//   push of state 0 and the task follow the commit. The task pages the stored values by id through a
//   temporary column "new_<path>" (another name where a column of the dataset holds that one); a failure
//   drops only a temporary column the task added itself, and once the old storage column is dropped it
//   keeps the temporary column and points the column's path at it rather than losing the values.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/table.hpp"
#include "common/backend/cache-connector/drivers/engine.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/calculate-column-service/service.hpp"
#include "manager/backend/internal/services/column-service/service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::use_cases::column_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
namespace column_service = services::column_service;
namespace calc = services::calculate_column_service;

// The base-type change of an edit: the target type by its name, the date pattern, and whether to convert.
struct UpdateConversionColumn {
  std::string ToType;
  std::vector<::cache_connector::common::LayoutData> DateMask;
  bool NeedConvert = false;
};

struct UpdateData {
  std::string Name;
  std::optional<models::ColumnFormatSettings> Format;  // none: the default display format
  UpdateConversionColumn Conversion;
};

// The conversion preview: one page of converted values.
struct PreviewData {
  std::string ToType;
  std::vector<::cache_connector::common::LayoutData> DateMask;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

using ListParams = repository::column_repo::ListParams;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::Column> Create(const UserContext& uc, std::uint64_t dataset_id,
                                        const column_service::RequestCreateLocal& req) = 0;
  virtual Result<models::Column> CreateCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                 const column_service::RequestCalculate& req) = 0;
  virtual Status Delete(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id) = 0;
  virtual Result<models::Column> GetColumn(const UserContext& uc, std::uint64_t dataset_id,
                                           std::uint64_t column_id) = 0;
  virtual Result<std::vector<::cache_connector::common::Value>> GetConversionPreview(const UserContext& uc,
                                                                                     std::uint64_t dataset_id,
                                                                                     std::uint64_t column_id,
                                                                                     const PreviewData& req) = 0;
  virtual Result<repository::column_repo::ListPage> List(const UserContext& uc, std::uint64_t dataset_id,
                                                         const ListParams& params) = 0;
  virtual Result<calc::PaginationResult> PreviewCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                          const column_service::RequestPreviewCalculate& req) = 0;
  virtual Result<models::Column> ResetFormatter(const UserContext& uc, std::uint64_t dataset_id,
                                                std::uint64_t column_id) = 0;
  virtual Result<models::Column> Update(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id,
                                        const UpdateData& req) = 0;
  virtual Result<models::Column> UpdateCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                 std::uint64_t column_id,
                                                 const column_service::RequestCalculate& req) = 0;
  // Conversions queued or running (tests, shut-down).
  virtual std::size_t Converting() const = 0;
  // Stops the conversions still running (their datasets stay in state 0 until the next start repairs them)
  // and joins their threads.
  virtual void Shutdown() = 0;
};

// Where the use case logs what does not change an answer.
struct Logs {
  std::function<void(const std::string&)> info, error;
};

struct Deps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;
  std::shared_ptr<services::websocket_service::Interface> browsers;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> column_producer;
  std::shared_ptr<column_service::Interface> columns;
  std::shared_ptr<calc::Interface> calculated;
  // What a reader's row restrictions need (the conversion preview reads rows): the restriction rules, the
  // CRM integration, and the log where a restriction that cannot be applied as stored is reported.
  std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules;
  std::shared_ptr<const integrations::integration_orvex::Service> integration;
  std::shared_ptr<::tools::logging::Logger> log;
  Logs logs;
  std::size_t conversion_threads = 2;  // conversions that run at one time; more wait
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<services::access_rights_service::Service> access,
                                      std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
                                      std::shared_ptr<repository::column_repo::Repository> column_repo, Deps deps);

}  // namespace manager::internal::use_cases::column_use_case
