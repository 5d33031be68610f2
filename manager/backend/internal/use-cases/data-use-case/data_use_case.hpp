#pragma once
// The data export: an export record (table storage) made for the request, and for "csv" the result map
// handed to the CSV exporter, which writes the files in the background and finishes the record.
//
//   auto uc = NewUseCase(records, NewCsvExporter(exporter));
//   KV_CHECK(uc->Export(user_ctx, results, "csv"));   // returns at once
//
// Rules:
// - The record is stored through the storage repository with the request's context (its transaction, if
//   any); a record that cannot be stored fails the export before anything is started.
// - The query's results become the CSV export's in one place (ExportResults): the rows' cache values turn
//   into database values, the rule builders' column keys into the export's. A failed option reaches the
//   export without its dataset record, so the export leaves it out, as it does any result without one.
// - An exporter that cannot take the export (its queue is full) fails the request; the record stays at
//   status 0.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

namespace manager::internal::repository::storage_repo {
class Repository;
}
namespace manager::internal::tools::export_ {
class Exporter;
struct ReturnScheme;
}  // namespace manager::internal::tools::export_

namespace manager::internal::use_cases::data_use_case {

using services::dataset_service::Results;
using ::tools::platform::Ctx;
using ::tools::platform::Status;
using UserContext = services::dataset_service::UserContext;

// The CSV export's view of a query's results.
std::map<std::string, tools::export_::ReturnScheme> ExportResults(Results results);

// Writes one CSV per result of an export for the user who asked and finishes its record; Start returns at
// once, an error when the export cannot be queued.
class CsvExporter {
 public:
  virtual ~CsvExporter() = default;
  virtual Status Start(std::uint64_t user_id, Results results, models::Storage record) = 0;
};

// The storage subsystem's exporter behind CsvExporter (ExportResults, then Exporter::Start). The exporter
// outlives the returned object.
std::shared_ptr<CsvExporter> NewCsvExporter(tools::export_::Exporter& exporter);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Export(const UserContext& uc, Results results, const std::string& file_type) = 0;
};

// Each dependency missing stops with "is nil!".
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<repository::storage_repo::Repository> records,
                                      std::shared_ptr<CsvExporter> csv);

}  // namespace manager::internal::use_cases::data_use_case
