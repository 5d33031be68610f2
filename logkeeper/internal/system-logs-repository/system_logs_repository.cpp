/*
 * Keeps one rotating writer per service in a map guarded by a shared mutex and appends raw bytes
 * through it. A service's file has to be opened before it is written to: a write without an open
 * writer is logged as an error and its bytes are dropped. Listing the paths reads the folders
 * under the root instead of the map, so it also finds files this process has not opened.
 */
#include "logkeeper/internal/system-logs-repository/system_logs_repository.hpp"

#include <cstring>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace logkeeper::internal::system_logs_repository {

namespace fs = std::filesystem;
using tools::platform::fail;

Repo::Repo(std::string root, std::shared_ptr<tools::logging::Logger> log, Options options)
    : root_(std::move(root)), log_(tools::di::NotNil(std::move(log))), options_(options) {}

Result<std::shared_ptr<Repo>> NewRepo(std::string root, std::shared_ptr<tools::logging::Logger> log, Options options) {
  if (int e = tools::fsutil::MkdirAll(root, 0775); e != 0)
    return fail(fmt::format("system_logs_repository NewRepo MkdirAll failed: {}", std::strerror(e)));
  return std::make_shared<Repo>(std::move(root), std::move(log), options);
}

bool Repo::LogFileIsOpened(const std::string& service) const {
  std::shared_lock lk(m_);
  return writers_.count(service) != 0;
}

Status Repo::OpenLogFile(const std::string& service) {
  log_->tracef("Trying to open log file for service: {}", service + ".log");
  tools::logging::RotatingFileOptions o;
  o.filename = (fs::path(root_) / service / (service + ".log")).string();
  o.max_size_bytes = options_.max_size_bytes;
  o.max_backups = options_.max_backups;
  o.max_age_days = options_.max_age_days;
  o.compress = options_.compress;
  std::unique_lock lk(m_);
  // Checked again under the exclusive lock, since two threads can both see LogFileIsOpened return
  // false; the later one keeps the first writer, so a service does not get two.
  if (!writers_.count(service)) writers_[service] = std::make_shared<tools::logging::RotatingFile>(std::move(o));
  return {};
}

void Repo::WriteToFile(const std::string& service, std::string_view bytes) {
  std::shared_ptr<tools::logging::RotatingFile> w;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the writer alive, so a slow
    // write does not hold up opens or lookups for other services.
    std::shared_lock lk(m_);
    auto it = writers_.find(service);
    if (it != writers_.end()) w = it->second;
  }
  Status st = w ? w->write(bytes) : fail("log file is not open");
  if (!st) log_->errorf("system_logs_repository Repo WriteToFile Write {} failed: {}", service, st.error().what());
}

Result<std::vector<std::string>> Repo::GetLogsPath() const {
  std::error_code ec;
  std::vector<std::string> dirs;
  fs::directory_iterator it(root_, ec);
  if (ec)
    return fail(tools::platform::Error(ec.message()).wrap("system_logs_repository Repo GetLogsPath ReadDir failed"));
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) dirs.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to give a stable list.
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    fs::path p = fs::path(root_) / d / (d + ".log");
    std::error_code sec;
    auto st = fs::status(p, sec);
    if (sec || !fs::exists(st)) {
      // A folder without a log named after it is skipped with a warning: root/a/b.log does not
      // count for folder a.
      log_->warnf("system_logs_repository Repo GetLogsPath os.Stat failed: stat {}: {}", p.string(),
                  sec ? sec.message() : "no such file or directory");
      continue;
    }
    out.push_back(p.string());
  }
  return out;
}

}  // namespace logkeeper::internal::system_logs_repository
