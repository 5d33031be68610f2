#pragma once
// The data export: an export record (table storage) made for the request, and for "csv" the result map
// handed to the CSV exporter, which writes the files in the background and finishes the record.
//
//   KV_CHECK(use_case->Export(uc, results, "csv"));   // returns at once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/backend/internal/models/records.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

namespace manager::internal::use_cases::data_use_case {

using services::dataset_service::Results;
using ::tools::platform::Ctx;
using ::tools::platform::Status;
using UserContext = services::dataset_service::UserContext;

// Writes one CSV per result of an export and finishes its record; Start returns at once.
class CsvExporter {
 public:
  virtual ~CsvExporter() = default;
  virtual void Start(const Ctx& ctx, Results results, models::Storage record) = 0;
};

// Stand-in until the CSV files are written: records what it was handed and leaves the record as created
// (status 0).
class RecordingCsvExporter final : public CsvExporter {
 public:
  struct Call {
    Results results;
    models::Storage record;
  };
  void Start(const Ctx& ctx, Results results, models::Storage record) override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Export(const UserContext& uc, Results results, const std::string& file_type) = 0;
};

// Each dependency missing stops with "is nil!".
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                      std::shared_ptr<CsvExporter> csv);

}  // namespace manager::internal::use_cases::data_use_case
