#pragma once
// The audit records in the metadata database: insert with parameters, and the filtered, searched,
// ordered and paged list with the initiator's name and the action's translation.

#include <memory>
#include <vector>

#include "common/backend/tools/service-request/service_request.hpp"
#include "logkeeper/internal/models/models.hpp"

namespace logkeeper::internal::user_logs_repository {

using models::ListLogsParams;
using models::Logging;
using models::ViewLoggingWithTranslation;
using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

struct ListResult {
  std::vector<ViewLoggingWithTranslation> rows;
  std::int64_t total = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status CreateUserLog(const Ctx& ctx, const Logging& record) = 0;
  virtual Result<ListResult> ListUserLogs(const Ctx& ctx, const ListLogsParams& params) = 0;
};

// The order keys a list may name (each a column of the list).
const std::vector<std::string>& allowed_order_keys();

std::shared_ptr<Interface> NewRepo(std::shared_ptr<tools::service_request::Extractor> db);

}  // namespace logkeeper::internal::user_logs_repository
