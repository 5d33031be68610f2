#pragma once
// The handlers of a plug-in that reads an uploaded file (xls, xml, json). The file is the query field "file"
// (the connect field of that name for CheckConnection), opened only inside the upload folder
// (upload_file.hpp). A source says what it makes of the open file; the handlers answer Info, CheckConnection,
// GetColumns and LoadData with it, and the rest with the runtime's default ("panic recovery").
//
//   LoadData: opens the file and has the source prepare its reader within the call (a failure is the call's
//   error, nothing is pushed); the reader then runs on the LoadRunner and the call answers at once.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/handlers.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/source-plugins/upload_file.hpp"

namespace source_plugins {

class FileSource : public service::MsHandlers {
 public:
  FileSource(service::MsTransportInfoResponse info, LoadRunner::Options options = {})
      : info_(std::move(info)), runner_(std::move(options)) {}

  // Whether the file is one the source reads.
  virtual Status Check(UploadFile file) = 0;
  virtual Result<std::vector<service::ColumnInfo>> Columns(UploadFile file) = 0;
  // The load's reader over the file, ready to run: what can fail before the first row fails here.
  virtual Result<std::shared_ptr<Reader>> Prepare(UploadFile file, const service::MsTransportLoadDataRequest& req) = 0;

  service::MsTransportInfoResponse Info() override { return info_; }
  Status CheckConnection(service::MsTransportConnectRequest r) override;
  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override;
  Status LoadData(service::MsTransportLoadDataRequest r) override;

  LoadRunner& runner() { return runner_; }

 private:
  service::MsTransportInfoResponse info_;
  LoadRunner runner_;
};

// main() of a file plug-in: serves the handlers on the command line's address until a signal, then ends the
// loads in progress. Anything but run ends it with status 1, no command at all included (after the help).
int RunFileSource(int argc, char** argv, std::shared_ptr<FileSource> source);

// The name of the column at position i (0-based) that has none: its position plus one.
inline std::string UnnamedColumn(std::size_t i) { return std::to_string(i + 1); }

// The columns of a layout that lists names and field types by position: each name (UnnamedColumn when
// empty), its field type and the base type that type's words give, Path its position in decimal.
// `types` holds at least as many entries as `names` (the caller checks its layout's rule first).
std::vector<service::ColumnInfo> PositionalColumns(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& types);

}  // namespace source_plugins
