#pragma once
// The audit-log use case: stores what the intake receives, lists for readers with the action-log right.

#include <memory>

#include "common/backend/tools/service-request/service_request.hpp"
#include "logkeeper/internal/user-logs-repository/user_logs_repository.hpp"

namespace logkeeper::internal::logs_use_case {

using tools::platform::Result;
using tools::platform::Status;
using user_logs_repository::ListResult;

// The manager's right code of the action log.
inline constexpr std::int64_t kLogsAccessCode = 1024;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status CreateUserLog(const tools::platform::Ctx& ctx, const models::Logging& record) = 0;
  // Allowed for system contexts, super users and holders of right 1024; else 403 "has no logs access".
  virtual Result<ListResult> ListUserLogs(const tools::service_request::UserContext& uc,
                                          const models::ListLogsParams& params) = 0;
};

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<user_logs_repository::Interface> repo);

}  // namespace logkeeper::internal::logs_use_case
