#pragma once
// The column repository: the only code that reads and writes dataset columns ("column"), calculated-column
// records (calculate_column) and their variables (calculate_column_variable). It keeps no state; every
// operation runs on the handle the extractor gives for the context (the context's transaction, if any).
//
//   auto repo = NewColumnRepo(extractor);
//   auto c = KV_TRY(repo->GetInDatasetByID(ctx, dataset_id, column_id));  // with calculate and variables
//   auto [rows, total] = KV_TRY(repo->List(ctx, dataset_id, {.Limit = 100, .OrderBy = "name"}));
//
// Not found is the 404 service error ("column in dataset not found", "columns in dataset not found",
// "ColumnInfo not found"); a missing record or one with id 0 given to the writes is the 500 "invalid
// column model" / "invalid calculate column model" with the source error kMalformedRequest.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/column.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::column_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The source error of every refused record.
extern const ::tools::platform::Error kMalformedRequest;

// Written in full by Update, zero values included.
struct UpdateParams {
  std::string Name;
  std::string FieldType;
  ::cache_connector::common::ColumnType BaseType = ::cache_connector::common::ColumnType::Text;
  std::string Path;
  std::string SourcePath;
  std::uint8_t HasIndex = 0;
  std::int64_t Order = 0;
  models::ColumnFormatSettings Formatter;
};

struct UpdateCalculateParams {
  models::Formula Formula;
  bool SaveResult = false;
};

// OrderBy one of name, base_type, field_type (empty: create_date DESC); OrderDirection empty, ASC or DESC.
// Anything else is the validation error of order_by (400).
struct ListParams {
  std::int64_t Limit = 100;
  std::int64_t Offset = 0;
  std::string OrderBy;
  std::string OrderDirection;
};

struct ListPage {
  std::vector<models::Column> Rows;
  std::int64_t Total = 0;
};

// A column of a local dataset as a conversion reads it: its id, path (Name), field type (Type) and the
// dataset's current cache table.
struct ColumnInfo {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Type;
  std::string CollectionName;
  bool operator==(const ColumnInfo&) const = default;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the record as it is; it gets its id and dates.
  virtual Status Create(const Ctx& ctx, models::Column& column) = 0;
  virtual Status CreateCalculate(const Ctx& ctx, models::CalculateColumn& calculate) = 0;
  virtual Status CreateCalculateVariable(const Ctx& ctx, models::CalculateColumnVariable& variable) = 0;
  // The database removes the column's links and clears the variables that read it.
  virtual Status Delete(const Ctx& ctx, std::uint64_t column_id) = 0;
  virtual Status DeleteCalculateVariable(const Ctx& ctx, models::CalculateColumnVariable& variable) = 0;
  // The column row alone.
  virtual Result<models::Column> Get(const Ctx& ctx, std::uint64_t column_id) = 0;
  // The column's id, path and field type with the dataset's current table; a column not in the dataset
  // answers an empty ColumnInfo; a dataset without a local record an empty CollectionName.
  virtual Result<ColumnInfo> GetColumnInfo(const Ctx& ctx, std::uint64_t dataset_id, std::uint64_t column_id) = 0;
  // The dataset's column with its calculated-column record and variables.
  virtual Result<models::Column> GetInDatasetByID(const Ctx& ctx, std::uint64_t dataset_id,
                                                  std::uint64_t column_id) = 0;
  // The dataset's columns among the ids (all of them for none); a row count other than the number of ids,
  // or no row, is "columns in dataset not found".
  virtual Result<std::vector<models::Column>> GetInDatasetByIDs(const Ctx& ctx, std::uint64_t dataset_id,
                                                                const std::vector<std::uint64_t>& column_ids) = 0;
  // A page of the dataset's columns and the number of all of them.
  virtual Result<ListPage> List(const Ctx& ctx, std::uint64_t dataset_id, const ListParams& params) = 0;
  // Writes error (an empty text clears it).
  virtual Status SetErrorCalculate(const Ctx& ctx, models::CalculateColumn* calculate, const std::string& text) = 0;
  virtual Status Update(const Ctx& ctx, models::Column* column, const UpdateParams& params) = 0;
  virtual Status UpdateCalculate(const Ctx& ctx, models::CalculateColumn* calculate,
                                 const UpdateCalculateParams& params) = 0;
  virtual Status UpdateFormatter(const Ctx& ctx, models::Column* column,
                                 const models::ColumnFormatSettings& formatter) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewColumnRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

// Readers the dataset repository shares. The select list of "column" aliased c (a missing formatter
// reads as the empty settings):
extern const char* const kColumnSelect;
// Loads the calculated-column records of the columns, with their variables by "order" when asked.
Status LoadCalculate(const Ctx& ctx, const ::db_connector::tx::DB& handle, const std::vector<models::Column*>& columns,
                     bool variables);

}  // namespace manager::internal::repository::column_repo
