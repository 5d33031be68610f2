/*
 * Turns a streamed dataset answer into one export file. `ExportData` picks the format's writer and
 * hands the manager client an `Entries` sink, which is driven entry by entry: `OnEntry` opens a
 * `Spool`, `OnRow` appends to it, `OnColumns` keeps the headers, and `OnEntryEnd` rewinds the
 * spool and lets the writer pull the rows back out. Finished files gather in `parts`, and their
 * number decides whether one is returned as it is or several are bundled. A failure at any of
 * these stages closes the parts already written before the error is returned.
 */
#include "dashboard/backend/internal/services/export-service/data_export.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::services::export_service {

namespace mc = tools::remote::manager_client;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;
using tools::platform::Result;

namespace {

// Both the amount of pending output that triggers a write and the size of one read: 65,536 bytes.
constexpr std::size_t kBlock = 1 << 16;

std::string errno_text(int e) { return std::strerror(e); }

// One entry's rows as JSON lines in a temporary file: appended while the answer arrives, then read back.
class Spool {
 public:
  // Used in two phases: append all rows, rewind once, then call `next` until it gives false. Both
  // phases share one descriptor and its offset, so rows must not be appended after the rewind.
  explicit Spool(std::unique_ptr<ExportFile> file) : file_(std::move(file)) {}
  ~Spool() {
    if (file_) (void)file_->Close();
  }
  Status append(const nlohmann::json& row) {
    // A dump without indentation escapes line breaks inside strings, so the newline added below
    // can only mean the end of a row. Invalid UTF-8 is replaced rather than thrown as an
    // exception.
    out_ += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out_ += '\n';
    return out_.size() >= kBlock ? flush() : Status{};
  }
  Status rewind() {
    // The last rows may still be in `out_`, below the block size; they have to reach the file
    // before the offset moves back to the start.
    KV_CHECK(flush());
    if (::lseek(file_->fd(), 0, SEEK_SET) < 0) return fail("spool: " + errno_text(errno));
    return {};
  }
  // The next row; false at the end.
  Result<bool> next(nlohmann::json& row) {
    for (;;) {
      if (auto nl = in_.find('\n', at_); nl != std::string::npos) {
        // Parsing runs with exceptions off, so a damaged line comes back as a discarded value and
        // is turned into an error below.
        row = nlohmann::json::parse(std::string_view(in_).substr(at_, nl - at_), nullptr, false);
        at_ = nl + 1;
        if (row.is_discarded()) return fail("spool: a row does not read back");
        return true;
      }
      // Drops the rows already handed out and keeps only the unfinished line, to which the next
      // block is added. A row longer than one block simply takes several rounds.
      in_.erase(0, at_);
      at_ = 0;
      char buf[kBlock];
      auto n = file_->Read(buf);
      if (!n) return std::unexpected(n.error());
      // At the end of the file nothing may be left over: each row was written with a newline, so a
      // remainder means a truncated row, not a last one.
      if (*n == 0) return in_.empty() ? Result<bool>(false) : fail("spool: the last row is cut");
      in_.append(buf, *n);
    }
  }

 private:
  Status flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::write(file_->fd(), out_.data() + done, out_.size() - done);
      // A write may be interrupted or take only part of the data, so the loop retries and goes on
      // from `done`.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("spool: " + errno_text(errno));
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return {};
  }
  std::unique_ptr<ExportFile> file_;
  std::string out_, in_;
  // Offset in `in_` of the first byte not yet handed out.
  std::size_t at_ = 0;
};

using Writer = Result<std::unique_ptr<ExportFile>> (ExportService::*)(ExportDataRequest&);

struct Format {
  const char* name;
  // The method's name as it appears in the error text when this writer fails.
  const char* writer;
  Writer write;
};

// The match is exact and case-sensitive: "csv" is found, "CSV" is not. The table is static, so the
// returned pointer stays valid.
const Format* find_format(const std::string& f) {
  static const Format formats[] = {{"csv", "ExportCSV", &ExportService::ExportCSV},
                                   {"xml", "ExportXML", &ExportService::ExportXML},
                                   {"json", "ExportJSON", &ExportService::ExportJSON},
                                   {"xlsx", "ExportExcel", &ExportService::ExportExcel}};
  for (const auto& x : formats)
    if (f == x.name) return &x;
  return nullptr;
}

// Writes each entry once it has ended.
class Entries : public mc::DatasetDataSink {
 public:
  Entries(ExportService& writers, TempStore& store, const Format& format, std::chrono::nanoseconds lifetime)
      : writers_(writers), store_(store), format_(format), lifetime_(lifetime) {}

  Status OnEntry(const std::string& key) override {
    key_ = key;
    // Without this, an entry that brings no columns would be written with those of the entry
    // before it.
    columns_.clear();
    auto t = store_.CreateTemp("*", lifetime_);
    if (!t) return fail_wrap(t.error(), "export_service exportService ExportData CreateTemp failed");
    spool_ = std::make_unique<Spool>(std::make_unique<ExportFile>(t->path, t->fd));
    return {};
  }
  Status OnRow(nlohmann::json row) override { return spool_->append(row); }
  Status OnColumns(std::vector<mc::DatasetDataResponseColumns> columns) override {
    columns_ = std::move(columns);
    return {};
  }
  Status OnEntryEnd() override {
    ExportDataRequest req{.Filename = key_};
    for (const auto& c : columns_) {
      req.ColumnNames.push_back(c.column.name);
      req.ColumnTypes.push_back(c.column.field_type);
      req.DataKeyToColumnName[c.key] = c.column.name;
    }
    KV_CHECK(spool_->rewind());
    // The raw pointer holds only until `spool_` is reset below, so the writer must take all rows
    // during its call.
    req.Rows = [s = spool_.get()](Row& row) { return s->next(row); };
    auto file = (writers_.*format_.write)(req);
    // Released before the result is checked, so the spool goes away whether the writer succeeded
    // or not.
    spool_.reset();
    if (!file) {
      // Also kept aside because the error returned from here passes through the client's streaming
      // call; `ExportData` uses this copy to report the writer's failure instead of a failed data
      // request.
      writer_error =
          file.error().wrap(fmt::format("export_service exportService ExportData {} failed", format_.writer));
      return std::unexpected(*writer_error);
    }
    parts.push_back({.Filename = key_, .Filetype = format_.name, .File = std::move(*file)});
    return {};
  }

  std::optional<Error> writer_error;
  std::vector<ConcatRequest> parts;

 private:
  ExportService& writers_;
  TempStore& store_;
  const Format& format_;
  std::chrono::nanoseconds lifetime_;
  std::string key_;
  std::vector<mc::DatasetDataResponseColumns> columns_;
  std::unique_ptr<Spool> spool_;
};

void close_all(std::vector<ConcatRequest>& parts, const tools::logging::Logger& log) {
  // Parts without a file, or whose descriptor is already closed, are skipped.
  for (auto& p : parts)
    if (p.File && p.File->fd() >= 0) (void)p.File->Close(&log);
}

}  // namespace

// The writers and the store are held by reference and must outlive the exporter, while the manager
// client and the log are shared.
DataExporter::DataExporter(ExportService& writers, TempStore& store, mc::ManagerHTTPClientPtr manager,
                           std::shared_ptr<tools::logging::Logger> log, std::chrono::nanoseconds lifetime)
    : writers_(writers),
      store_(store),
      manager_(tools::di::NotNil(std::move(manager))),
      log_(tools::di::NotNil(std::move(log))),
      lifetime_(lifetime) {}

Result<DataExport> DataExporter::ExportData(const tools::user_context::UserContext& uc, const std::string& format,
                                            mc::DatasetDataRequest request) const {
  const Format* f = find_format(format);
  if (f == nullptr)
    return fail_wrap(Error(fmt::format("format \"{}\"", format)),
                     "export_service exportService ExportData no writer for the format");
  const auto* user = uc.CurrentUserInfo();
  // Overwrites whatever user the request carried, so the data is asked for as the caller; without
  // user information the id is 0.
  request.user_id = user && user->user_id ? *user->user_id : 0;
  request.get_columns = true;

  Entries entries(writers_, store_, *f, lifetime_);
  if (auto st = manager_->StreamDatasetData(uc, request, entries); !st) {
    close_all(entries.parts, *log_);
    if (entries.writer_error) return std::unexpected(*entries.writer_error);
    return fail_wrap(st.error(), "export_service exportService ExportData GetDatasetData failed");
  }
  auto& parts = entries.parts;
  if (parts.empty()) return DataExport{nullptr, format};
  // A single entry needs no bundling, so even "xlsx" returns the writer's own workbook here.
  if (parts.size() == 1) return DataExport{std::move(parts.front().File), format};
  if (format == "xlsx") {
    auto book = writers_.ConcatExcelDifferentPages(parts);
    if (!book) {
      close_all(parts, *log_);
      return fail_wrap(book.error(), "export_service exportService ExportData ConcatExcelDifferentPages failed");
    }
    return DataExport{std::move(*book), "xlsx"};
  }
  auto zip = writers_.ConcatToZip(parts);
  if (!zip) {
    close_all(parts, *log_);
    return fail_wrap(zip.error(), "export_service exportService ExportData ConcatToZip failed");
  }
  return DataExport{std::move(*zip), "zip"};
}

}  // namespace dashboard::internal::services::export_service
