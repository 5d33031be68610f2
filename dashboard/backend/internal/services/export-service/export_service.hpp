#pragma once
// The export files: tables of the manager's data answers written as CSV, XLSX (one table, several tables on
// one sheet, one sheet per part), JSON, XML, and a ZIP of several files. Every file is made in the
// temporary-file store (a lifetime of 300 s) and handed back open at its first byte; rows are taken one at
// a time and written at once, so no document is held whole (XLSX through libxlsxwriter in constant-memory
// mode, its working files in the store's folder).
//
//   TmpFilesStore store(tmp_files);        // the service's temporary-file area
//   ExportService svc(store, log);
//   ExportDataRequest t{.ColumnNames = {"Name"}, .DataKeyToColumnName = {{"k1", "Name"}}, .Data = rows};
//   auto file = svc.ExportCSV(t);          // Result<std::unique_ptr<ExportFile>>
//   while (auto n = (*file)->Read(buf)) ...
//   (*file)->Close();                       // deletes it

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/tmp-files/tmp_files.hpp"

namespace dashboard::internal::services::export_service {

using tools::platform::Result;
using tools::platform::Status;

inline constexpr std::chrono::seconds kTempLifetime{300};

// A file made by the temporary-file store: its path and an open read-write descriptor.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};

// The temporary-file store as the writers use it: a new file named by `pattern` ("*": random digits) that
// the store deletes `ttl` after its creation, and the folder it keeps them in (the writers' working files).
class TempStore {
 public:
  virtual ~TempStore() = default;
  virtual Result<TempFile> CreateTemp(std::string_view pattern, std::chrono::nanoseconds ttl) = 0;
  virtual std::filesystem::path Folder() const = 0;
};

// The service's temporary-file area (tools/tmp-files) as the store: each file removed by the area's timer.
class TmpFilesStore : public TempStore {
 public:
  // A missing area stops the start ("is nil!").
  explicit TmpFilesStore(std::shared_ptr<tools::tmp_files::TmpFileRepo> repo);
  Result<TempFile> CreateTemp(std::string_view pattern, std::chrono::nanoseconds ttl) override;
  std::filesystem::path Folder() const override;

 private:
  std::shared_ptr<tools::tmp_files::TmpFileRepo> repo_;
};

// One open export file (the stream handed to the caller): read from its position, closed once.
class ExportFile {
 public:
  ExportFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // Up to out.size() bytes; 0 at the end.
  Result<std::size_t> Read(std::span<char> out);
  // Closes the file and deletes it (a deletion that fails is logged by the caller's log, not returned);
  // a second close fails.
  Status Close(const tools::logging::Logger* log = nullptr);
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

using Row = nlohmann::json;  // an object: data key -> value as decoded
// The next row into `row`; false at the end.
using RowSource = std::function<Result<bool>(Row& row)>;

struct ExportDataRequest {
  std::string Filename;  // carried, not written
  std::vector<std::string> ColumnNames;
  std::map<std::string, std::string> DataKeyToColumnName;
  std::vector<std::string> ColumnTypes;
  std::vector<Row> Data;
  // When set, the rows are read from it instead of Data (a streamed answer).
  RowSource Rows;
};

struct ConcatRequest {
  std::string Filename;  // sheet name, or the entry's base name
  std::string Filetype;  // the entry's extension
  std::unique_ptr<ExportFile> File;
};

// The cell text of a value ("<nil>" for null, numbers without exponent, the first "." as "," with
// `decimal_comma`).
std::string ValueToString(const nlohmann::json& v, bool decimal_comma);

// A sheet name as the workbook format takes it: : \ / ? * [ ] dropped, cut to 31 characters, and made
// unique among `taken` (compared without regard to case) with " (2)", " (3)", ... within the 31.
std::string SheetName(std::string_view wanted, const std::vector<std::string>& taken);

class ExportService {
 public:
  // Every file it makes lives `lifetime` in the store unless closed before.
  ExportService(TempStore& store, std::shared_ptr<tools::logging::Logger> log,
                std::chrono::nanoseconds lifetime = kTempLifetime);

  Result<std::unique_ptr<ExportFile>> ExportCSV(ExportDataRequest& req);
  Result<std::unique_ptr<ExportFile>> ExportExcel(ExportDataRequest& req);
  Result<std::unique_ptr<ExportFile>> ExportExcelMultipleSamePage(std::vector<ExportDataRequest>& reqs);
  Result<std::unique_ptr<ExportFile>> ExportJSON(ExportDataRequest& req);
  Result<std::unique_ptr<ExportFile>> ExportXML(ExportDataRequest& req);
  // One sheet per part, in list order; each part's file is deleted once copied.
  Result<std::unique_ptr<ExportFile>> ConcatExcelDifferentPages(std::vector<ConcatRequest>& parts);
  // One Deflate entry "Filename.Filetype" per part; a part that cannot be added, read or deleted fails
  // the whole archive (no cut archive is handed on).
  Result<std::unique_ptr<ExportFile>> ConcatToZip(std::vector<ConcatRequest>& parts);

 private:
  Result<std::unique_ptr<ExportFile>> create(std::string_view op);
  Result<std::unique_ptr<ExportFile>> reopen(std::unique_ptr<ExportFile> file, std::string_view op);
  void rewind(ExportFile& f, std::string_view op);
  Result<std::unique_ptr<ExportFile>> document_written(std::unique_ptr<ExportFile> file, const Status& written,
                                                       std::string_view op);
  Result<std::unique_ptr<ExportFile>> excel(std::string_view op, std::vector<ExportDataRequest*> tables);

  TempStore& store_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::chrono::nanoseconds lifetime_;
};

}  // namespace dashboard::internal::services::export_service
