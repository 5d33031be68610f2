#pragma once
// The per-service log files: <root>/S/S.log for service S, each a rotating file (100 MB, 3 old files,
// 28 days, gzip) opened on the service's first message and kept for the life of the process.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"

namespace logkeeper::internal::system_logs_repository {

using tools::platform::Result;
using tools::platform::Status;

struct Options {
  std::uint64_t max_size_bytes = 100ull * 1024 * 1024;
  int max_backups = 3;
  int max_age_days = 28;
  bool compress = true;
};

class Repo {
 public:
  // Creates root with its parents (0775); a failure is returned by NewRepo.
  Repo(std::string root, std::shared_ptr<tools::logging::Logger> log, Options options = {});

  bool LogFileIsOpened(const std::string& service) const;
  Status OpenLogFile(const std::string& service);
  // Appends the bytes as they are; a failure is logged.
  void WriteToFile(const std::string& service, std::string_view bytes);
  // <root>/D/D.log of every folder D of the root that has one, in name order.
  Result<std::vector<std::string>> GetLogsPath() const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::shared_ptr<tools::logging::Logger> log_;
  Options options_;
  mutable std::shared_mutex m_;
  std::map<std::string, std::shared_ptr<tools::logging::RotatingFile>> writers_;
};

Result<std::shared_ptr<Repo>> NewRepo(std::string root, std::shared_ptr<tools::logging::Logger> log,
                                      Options options = {});

}  // namespace logkeeper::internal::system_logs_repository
