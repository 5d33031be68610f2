#pragma once
// Data exports: the manager's data answer for one element, asked on behalf of the caller, written as one
// file per entry ("csv", "json", "xml", "xlsx") and handed back as one file: the entry's, a workbook with a
// sheet per entry, or a ZIP. The answer is taken as it arrives; each entry's rows go to a spool file in the
// temporary-file store until the entry ends (its columns may come after its rows), so no answer is held
// in memory.
//
//   DataExporter data(writers, store, manager, log);
//   auto out = data.ExportData(user_ctx, "xlsx", request);   // out->file null: no entries

#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

namespace dashboard::internal::services::export_service {

struct DataExport {
  std::unique_ptr<ExportFile> file;  // null: the answer had no entries (an empty stream)
  std::string extension;
};

class DataExporter {
 public:
  // A missing manager client or log stops the start ("is nil!").
  DataExporter(ExportService& writers, TempStore& store, tools::remote::manager_client::ManagerHTTPClientPtr manager,
               std::shared_ptr<tools::logging::Logger> log, std::chrono::nanoseconds lifetime = kTempLifetime);

  // A format without a writer fails before the manager is asked: "export_service exportService ExportData
  // no writer for the format".
  tools::platform::Result<DataExport> ExportData(const tools::user_context::UserContext& uc, const std::string& format,
                                                 tools::remote::manager_client::DatasetDataRequest request) const;

 private:
  ExportService& writers_;
  TempStore& store_;
  tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::chrono::nanoseconds lifetime_;
};

}  // namespace dashboard::internal::services::export_service
