/*
 * Turns the results of a query into the input of the CSV export and carries out an export request.
 * Export first stores a new record and then, for "csv", passes the results, that record and the
 * caller's id to a CsvExporter. The exporter built by NewCsvExporter converts the results with
 * ExportResults inside Start, so the conversion runs on the calling thread before the files are
 * queued. An error at either step goes back to the caller with the name of that step in front.
 */
#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

#include <algorithm>
#include <charconv>

#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/tools/export/export.hpp"

namespace manager::internal::use_cases::data_use_case {

using ::tools::platform::fail_wrap;
namespace ex = tools::export_;

std::map<std::string, ex::ReturnScheme> ExportResults(Results results) {
  std::map<std::string, ex::ReturnScheme> out;
  for (auto& [key, r] : results) {
    // The entry is made before the error check, so a failed option keeps its key in the map, with
    // neither dataset nor rows.
    ex::ReturnScheme& e = out[key];
    if (r.error) continue;  // no dataset record: left out of the archive
    e.dataset = std::move(r.dataset);
    e.columns.reserve(r.columns.size());
    for (auto& c : r.columns) e.columns.push_back({std::move(c.Key), std::move(c.BlockKey), std::move(c.Column)});
    // A cross table takes the place of the rows: the branch ends in continue, so r.rows is not
    // copied even when it is filled.
    if (r.pivot_rows) {
      // The cross table: each line's cells "0", "1", ... in their numeric order.
      auto& table = e.table.emplace();
      for (const auto& line : *r.pivot_rows) {
        std::vector<std::pair<std::size_t, std::string>> cells;
        for (const auto& [k, cell] : line.items()) {
          std::size_t at = 0;
          // Keys are compared as numbers because as text "10" would come before "2". A key that
          // doesn't start with a digit leaves at at 0.
          std::from_chars(k.data(), k.data() + k.size(), at);
          cells.emplace_back(at, cell.is_object() ? cell.value("label", std::string()) : std::string());
        }
        std::sort(cells.begin(), cells.end());
        // This out is the new line of the table and hides the result map for the rest of the
        // block.
        auto& out = table.emplace_back();
        for (auto& c : cells) out.push_back(std::move(c.second));
      }
      continue;
    }
    e.rows.reserve(r.rows.size());
    for (const auto& row : r.rows) {
      ex::Row& line = e.rows.emplace_back();
      for (const auto& [k, v] : row) line.emplace(k, ::cache_connector::sql_helpers::ToDbValue(v));
    }
  }
  return out;
}

namespace {

class storageExporter final : public CsvExporter {
 public:
  explicit storageExporter(ex::Exporter& exporter) : exporter_(exporter) {}
  Status Start(std::uint64_t user_id, Results results, models::Storage record) override {
    return exporter_.Start(user_id, ExportResults(std::move(results)), std::move(record));
  }

 private:
  ex::Exporter& exporter_;
};

class useCase final : public Interface {
 public:
  useCase(std::shared_ptr<repository::storage_repo::Repository> records, std::shared_ptr<CsvExporter> csv)
      : records_(::tools::di::NotNil(std::move(records))), csv_(::tools::di::NotNil(std::move(csv))) {}

  Status Export(const UserContext& uc, Results results, const std::string& file_type) override {
    models::Storage record;
    // Has to come before Start: Create fills in the record, and its id is how the exporter's
    // record is matched to the stored row.
    if (auto st = records_->Create(uc, record); !st)
      return fail_wrap(st.error(), "data_use_case useCase Export Create failed");
    // Other types succeed with the record stored at its initial status and nothing started.
    if (file_type != "csv") return {};
    const auto* user = uc.CurrentUserInfo();
    // 0 stands for a context without a user, or a user without an id.
    const std::uint64_t user_id = user && user->user_id ? *user->user_id : 0;
    if (auto st = csv_->Start(user_id, std::move(results), std::move(record)); !st)
      return fail_wrap(st.error(), "data_use_case useCase Export ToCSV failed");
    return {};
  }

 private:
  std::shared_ptr<repository::storage_repo::Repository> records_;
  std::shared_ptr<CsvExporter> csv_;
};

}  // namespace

std::shared_ptr<CsvExporter> NewCsvExporter(ex::Exporter& exporter) {
  return std::make_shared<storageExporter>(exporter);
}

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<repository::storage_repo::Repository> records,
                                      std::shared_ptr<CsvExporter> csv) {
  return std::make_shared<useCase>(std::move(records), std::move(csv));
}

}  // namespace manager::internal::use_cases::data_use_case
