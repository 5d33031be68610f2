#pragma once
// The download of the service log files as one ZIP: an entry S.log per service file, in folder order.

#include <memory>
#include <string>
#include <vector>

#include "logkeeper/internal/logs-service/zip_writer.hpp"
#include "logkeeper/internal/system-logs-repository/system_logs_repository.hpp"

namespace logkeeper::internal::logs_service {

class Service {
 public:
  explicit Service(std::shared_ptr<system_logs_repository::Repo> repo);
  // Writes the archive onto the sink: the files named <name>.log for the given names (all files when
  // none is given); names without a file are ignored; a file that cannot be read leaves its entry empty.
  Status GetZip(const ZipWriter::Sink& sink, const std::vector<std::string>& service_names) const;

 private:
  std::shared_ptr<system_logs_repository::Repo> repo_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<system_logs_repository::Repo> repo);

}  // namespace logkeeper::internal::logs_service
