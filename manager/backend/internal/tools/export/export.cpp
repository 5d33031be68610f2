/*
 * Writes query results as CSV files into a private working folder, packs them into one archive
 * under the public folder, then saves the record and tells the user's browsers. Start moves its
 * arguments into a task for the executor, and that task runs ToCSV, which does the whole job on
 * its own thread. The order matters: the archive is closed and checked before the working folder
 * goes, and the record gets its path and status after that. An error up to that check goes through
 * one handler that removes the files, logs and returns the error.
 */
#include "manager/backend/internal/tools/export/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/internal/tools/export/csv.hpp"

namespace manager::internal::tools::export_ {

namespace fs = std::filesystem;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::platform::Result;

namespace {

// Buffered bytes at which a finished line triggers a write. The buffer is tested at line ends, so
// one very long line can grow past this.
constexpr std::size_t kFlushAt = 1 << 16;

// A result's columns in display order, each with the key its values stand under.
std::vector<std::pair<std::string, std::string>> columns_of(const ReturnScheme& r) {
  // Pointers into the dataset's own list, which avoids copying the columns; they hold because the
  // result is not changed here.
  std::vector<const models::Column*> cols;
  for (const auto& c : r.dataset->Columns) cols.push_back(&c);
  // Stable, so columns with the same Order keep the dataset's sequence and the file's layout does
  // not vary between runs.
  std::stable_sort(cols.begin(), cols.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  std::vector<std::pair<std::string, std::string>> out;  // (name, key)
  // The two lists are joined by column id, not by position. A dataset column without a response
  // column is dropped, and the first match wins if an id appears twice.
  for (const auto* c : cols) {
    for (const auto& k : r.columns) {
      if (k.column.Base.Id == c->Base.Id) {
        out.emplace_back(c->Name, k.key);
        break;
      }
    }
  }
  return out;
}

// Writes one result to `path`: the header, then a line per row.
Status write_csv(const std::string& path, const ReturnScheme& r) {
  const auto cols = columns_of(r);
  // O_EXCL makes the call fail if anything already has this name, a symbolic link included, so an
  // existing file is never overwritten. Mode 0600 keeps the data to the manager's own account.
  auto fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno)).wrap("export - createCSV Create failed"));
  ::tools::fsutil::File file(fd);
  std::string buf;
  // The extra 4096 bytes leave room for the line that crosses the threshold, so ordinary rows
  // cause no reallocation.
  buf.reserve(kFlushAt + 4096);
  auto flush = [&]() -> Status {
    if (!file.write_all(buf)) return fail(Error(std::strerror(errno)).wrap("export - createCSV Write failed"));
    buf.clear();
    return {};
  };
  bool first_field = true;
  auto field = [&](std::string_view f) {
    if (!first_field) buf.push_back(',');
    first_field = false;
    AppendField(buf, f);
  };
  // Ends a line; the buffer goes to the file once it holds kFlushAt bytes.
  auto end_line = [&]() -> Status {
    buf.push_back('\n');
    return buf.size() >= kFlushAt ? flush() : Status{};
  };
  // What the buffer still holds, then the file closed.
  auto finish = [&]() -> Status {
    if (auto st = flush(); !st) return st;
    // An error reported by close counts as a failed write, so the file does not go into the
    // archive.
    if (int e = file.close(); e != 0) return fail(Error(std::strerror(e)).wrap("export - createCSV Write failed"));
    return {};
  };
  // A cross table replaces header and rows alike, and its cells pass through the same quoting as
  // other fields.
  if (r.table) {
    for (const auto& line : *r.table) {
      first_field = true;
      for (const auto& cell : line) field(cell);
      if (auto st = end_line(); !st) return st;
    }
    return finish();
  }
  // Header: the columns with a value in the first row (all of them without rows).
  for (const auto& [name, key] : cols) {
    if (r.rows.empty() || r.rows.front().count(key) > 0) field(name);
  }
  // No flush is needed here: the header leaves with the first full buffer, or in finish() when
  // there are no rows.
  buf.push_back('\n');
  for (const auto& row : r.rows) {
    first_field = true;
    for (const auto& [name, key] : cols) {
      auto it = row.find(key);
      if (it != row.end()) field(ValueText(it->second));
    }
    if (auto st = end_line(); !st) return st;
  }
  return finish();
}

}  // namespace

Exporter::Exporter(std::shared_ptr<repository::storage_repo::Repository> records,
                   std::shared_ptr<services::websocket_service::Interface> browsers,
                   ::tools::platform::Executor& executor, Settings settings)
    : records_(::tools::di::NotNil(std::move(records))),
      browsers_(::tools::di::NotNil(std::move(browsers))),
      executor_(executor),
      s_(std::move(settings)) {
  ::tools::di::NotNil(s_.clock);
}

// The task owns the results and the record but holds a plain pointer to this exporter, so the
// exporter must stay alive until its queued tasks have run. The outcome is dropped because ToCSV
// has already logged a failure; an error from here means just that the task was not accepted.
Status Exporter::Start(std::uint64_t user_id, std::map<std::string, ReturnScheme> results, models::Storage record) {
  auto st =
      executor_.submit([this, user_id, results = std::move(results),
                        record = std::move(record)]() mutable { (void)ToCSV(user_id, results, std::move(record)); },
                       Ctx());
  if (!st) return fail_wrap(st.error(), "export Exporter Start Submit failed");
  return {};
}

// The record is taken by value: the caller's copy keeps its old path and status, and the updated
// one is returned.
Result<models::Storage> Exporter::ToCSV(std::uint64_t user_id, const std::map<std::string, ReturnScheme>& results,
                                        models::Storage record) {
  // The working folder: the record's id and a random part nobody can guess, readable by the manager only.
  const std::string work =
      s_.tmp_root + "/export-" + std::to_string(record.Id) + "-" + ::manager::internal::helpers::RandomString(24);
  // Stays empty until the archive's name is known, so an earlier failure has no archive to remove.
  std::string archive_path;
  // The calls with an error code do not throw on file system errors, so a failed removal cannot
  // hide the error that led here.
  auto cleanup = [&](bool failed) {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (failed && !archive_path.empty()) fs::remove(archive_path, ec);
  };
  auto failed = [&](const Error& e) -> Result<models::Storage> {
    cleanup(true);
    if (s_.error) s_.error(fmt::format("export ToCSV {} failed: {}", record.Id, e.what()));
    return std::unexpected(e);
  };

  {
    ::tools::fsutil::MkdirAll(s_.tmp_root, 0775);
    if (::mkdir(work.c_str(), 0700) != 0) {
      return failed(Error(std::strerror(errno)).wrap("export - createCSV Create failed"));
    }
  }
  std::vector<std::pair<std::string, std::string>> files;  // (entry name, path)
  std::set<std::string> names;
  for (const auto& [key, result] : results) {
    if (!result.dataset) {
      if (s_.info) s_.info(fmt::format("export ToCSV {}: result {} has no dataset record, left out", record.Id, key));
      continue;
    }
    const std::string base = helpers::Translate(key);
    std::string name = base + ".csv";
    // The full file name is tested, so a numbered name cannot clash with one already taken either.
    // Keys "A B" and "a-b" both become "a-b"; the map hands out "A B" first, which gets "a-b.csv",
    // and the other gets "a-b-2.csv".
    for (int n = 2; names.count(name) > 0; ++n) name = fmt::format("{}-{}.csv", base, n);
    names.insert(name);
    const std::string path = work + "/" + name;
    if (auto st = write_csv(path, result); !st) return failed(st.error());
    files.emplace_back(name, path);
  }

  // Nothing to pack (no result had its dataset): no archive, so no success either.
  if (files.empty()) return failed(Error("export ToCSV: no result with its dataset to write"));

  const std::string archive_name =
      fmt::format("{}.{}.zip", record.Id,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(s_.clock->now().time_since_epoch()).count());
  ::tools::fsutil::MkdirAll(s_.storage_root + "/public", 0775);
  // Set before the writer opens the file, so that a half-written archive is removed on failure.
  archive_path = s_.storage_root + "/public/" + archive_name;
  {
    // The inner block ends the writer's life before the archive is checked. The working files are
    // still there during close(), so a writer that reads them that late finds them.
    auto w = ::tools::zip::Writer::ToFile(archive_path);
    if (!w) return failed(w.error().wrap("export - zipFiles Create failed"));
    for (const auto& [name, path] : files) {
      if (auto st = w->add_file(name, path); !st) return failed(st.error().wrap("export - zipFiles Create failed"));
    }
    if (auto closed = w->close(); !closed) return failed(closed.error().wrap("export - zipFiles Copy failed"));
  }
  // Success is recorded only for an archive that is there to download.
  if (std::error_code ec; !fs::is_regular_file(archive_path, ec) || fs::file_size(archive_path, ec) == 0)
    return failed(Error("export - zipFiles Create failed: the archive was not written"));
  cleanup(false);

  // Relative to the storage root, so the record does not depend on where that root lies.
  record.Path = "public/" + archive_name;
  record.Status = 1;
  // Created after the archive is done, so a long export does not use up the time meant for the
  // save.
  const Ctx save = Ctx().with_timeout(s_.save_timeout);
  // A failed save is logged without ending the export: the archive stays, and the message below is
  // still sent.
  if (auto st = records_->Save(save, record); !st && s_.error) {
    s_.error("export ToCSV Save failed: " + st.error().what());
  }
  nlohmann::ordered_json payload;
  ::tools::json::write_as<::tools::json::Keys::kAsListed>(payload, record);
  // Sent after the save, so a browser that reacts by reading the record can already find its new
  // status.
  browsers_->SendChangeExportStatus(user_id, payload);
  return record;
}

}  // namespace manager::internal::tools::export_
