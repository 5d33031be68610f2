/*
 * Streams the service log files into one ZIP on the caller's sink, holding a single chunk of a
 * file at a time. The paths are fetched before the first byte goes out, so a failure there leaves
 * the sink untouched, while a later one leaves a truncated archive.
 */
#include "logkeeper/internal/logs-service/logs_service.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include "common/backend/tools/di/not_nil.hpp"

namespace logkeeper::internal::logs_service {

using tools::platform::fail_wrap;

Service::Service(std::shared_ptr<system_logs_repository::Repo> repo) : repo_(tools::di::NotNil(std::move(repo))) {}

std::shared_ptr<Service> NewService(std::shared_ptr<system_logs_repository::Repo> repo) {
  return std::make_shared<Service>(std::move(repo));
}

Status Service::GetZip(const ZipWriter::Sink& sink, const std::vector<std::string>& service_names) const {
  std::set<std::string> wanted;
  // Names are matched whole against the file name: "manager" selects manager.log but not
  // manager-old.log.
  for (const auto& n : service_names) wanted.insert(n + ".log");
  auto paths = repo_->GetLogsPath();
  if (!paths) return fail_wrap(paths.error(), "logs_service Service GetZip GetLogsPath failed");
  ZipWriter zip(sink);
  for (const auto& p : *paths) {
    std::string name = std::filesystem::path(p).filename().string();
    if (!wanted.empty() && !wanted.count(name)) continue;
    if (auto st = zip.begin_entry(name); !st) return st;
    std::ifstream in(p, std::ios::binary);
    char buf[64 * 1024];
    while (in) {
      // The last read usually falls short and sets the fail state, yet gcount still holds bytes to
      // write.
      in.read(buf, sizeof buf);
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      if (auto st = zip.write(std::string_view(buf, static_cast<std::size_t>(n))); !st) return st;
    }
    if (auto st = zip.end_entry(); !st) return st;
  }
  return zip.close();
}

}  // namespace logkeeper::internal::logs_service
