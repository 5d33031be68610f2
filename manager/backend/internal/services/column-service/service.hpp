#pragma once
// The column service: typing of pushed rows, converters between base types, date layouts, and the
// creation of a plain column in a dataset and in its cache table. Built once by the composition root.
//
//   auto columns = column_service::NewService(column_repo, dataset_repo, cache, browsers);
//   auto col = KV_TRY(columns->CreateLocal(tx, user_id, dataset, request));  // dataset with Columns, Local, Join
//
// CreateLocal's storage name: the request's path when given (a plain name, ^[A-Za-z_][A-Za-z0-9_]{0,62}$,
// not "id" on a local dataset, and no other column's path; else 400 on "path"), otherwise "col_" and a
// number taken from the dataset's counter by one atomic increment in the metadata database, so concurrent
// creates never share a name. A storage column added to the cache table is dropped again when a later step
// fails; run inside a transaction, the metadata writes go with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/drivers/engine.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/column-service/converters.hpp"
#include "manager/backend/internal/services/column-service/layout.hpp"
#include "manager/backend/internal/services/column-service/parse_by_columns.hpp"
#include "manager/backend/internal/services/column-service/requests.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::services::column_service {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<std::string> ConvertLayoutDataToString(
      const std::vector<::cache_connector::common::LayoutData>& units) = 0;
  // dataset: read with Columns, Local and Join. Its ColumnIndex is not read (the stored counter is).
  virtual Result<models::Column> CreateLocal(const Ctx& ctx, std::optional<std::uint64_t> user_id,
                                             const models::Dataset& dataset, const RequestCreateLocal& request) = 0;
  virtual Result<ConvertFunction> GetTypeConverter(::cache_connector::common::ColumnType from,
                                                   ::cache_connector::common::ColumnType to) = 0;
  virtual ::cache_connector::common::RowMap ParseByColumns(const ::service::DataItem& row,
                                                           const std::vector<Info>& columns) = 0;
};

// True for a storage name CreateLocal accepts from a client: ^[A-Za-z_][A-Za-z0-9_]{0,62}$, and on a
// local dataset not "id" in any letter case (the row key of every cache table).
bool IsStorageName(std::string_view path, bool local);

// Stops with "is nil!" when a collaborator is missing.
std::shared_ptr<Interface> NewService(std::shared_ptr<repository::column_repo::Repository> columns,
                                      std::shared_ptr<repository::dataset_repo::Repository> datasets,
                                      std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
                                      std::shared_ptr<websocket_service::Interface> browsers);

}  // namespace manager::internal::services::column_service
