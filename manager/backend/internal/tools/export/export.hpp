#pragma once
// The CSV export of data query results: one CSV file per result in a working folder of the temporary area,
// packed into one ZIP archive "public/<id>.<unix nanoseconds>.zip" under the storage root; the export
// record is then saved with that path and status 1, and the user who started the export is told through
// the browser push (code 3, to that user's browsers only).
//
//   Exporter exporter(records, browsers, executor, settings);
//   exporter.Start(user_id, std::move(results), record);   // returns at once; the export runs on the executor
//
// Rules:
// - The file of a result is named by its key's file-name form (helpers::Translate) and ".csv"; a second key
//   with the same form gets "-2", "-3", ... so no result is lost.
// - A result's columns are its dataset's columns in display order (ascending `Order`); a row's values are
//   found through the result's response columns (`columns`, the query ran with get_columns), which tie each
//   row key to a dataset column. Row entries of no dataset column (the row id, calculated-column variables)
//   are never written. The header names the columns that have a value in the first row; a result without
//   rows gets the header of all its columns. A result without dataset record is left out (logged).
// - A failure (a file that cannot be made or written, the archive) ends that export alone: logged, its files
//   removed, its record left as it was (status 0). The working folder is removed once the export ends.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/models/records.hpp"

namespace manager::internal::repository::storage_repo {
class Repository;
}
namespace manager::internal::services::websocket_service {
class Interface;
}

namespace manager::internal::tools::export_ {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

// One response column of a result: the key its values stand under in the rows, and the dataset column.
struct ColumnKey {
  std::string key;
  std::string block_key;
  models::Column column;
};

using Row = std::map<std::string, ::tools::db::Value>;

// What the export reads of one data option's result.
struct ReturnScheme {
  std::vector<Row> rows;
  std::vector<ColumnKey> columns;
  std::optional<models::Dataset> dataset;
  // A pivot option's cross table as the user sees it, line by line (each cell's label): written in place of
  // the rows, without a header of the dataset's columns.
  std::optional<std::vector<std::vector<std::string>>> table;
};

struct Settings {
  std::string storage_root;
  std::string tmp_root;
  std::shared_ptr<::tools::platform::Clock> clock;
  std::function<void(const std::string&)> info, error;
  // The bound of saving the finished record.
  std::chrono::seconds save_timeout{30};
};

class Exporter {
 public:
  // Stops with "is nil!" when a collaborator is missing. The executor outlives the exporter's tasks.
  Exporter(std::shared_ptr<repository::storage_repo::Repository> records,
           std::shared_ptr<services::websocket_service::Interface> browsers, ::tools::platform::Executor& executor,
           Settings settings);

  // Queues the export on the executor and returns; an error when the executor refuses it.
  Status Start(std::uint64_t user_id, std::map<std::string, ReturnScheme> results, models::Storage record);
  // One export to its end, on the calling thread (the executor's task; tests call it directly). The record
  // as saved, or the failure, which is also logged.
  ::tools::platform::Result<models::Storage> ToCSV(std::uint64_t user_id,
                                                   const std::map<std::string, ReturnScheme>& results,
                                                   models::Storage record);

 private:
  std::shared_ptr<repository::storage_repo::Repository> records_;
  std::shared_ptr<services::websocket_service::Interface> browsers_;
  ::tools::platform::Executor& executor_;
  Settings s_;
};

}  // namespace manager::internal::tools::export_
