/*
 * Puts the access rule in front of the audit-log repository. Storing a record needs no right here,
 * while listing first asks allowed and reaches the repository only when it agrees. Repository
 * errors come back wrapped with the name of the failing call.
 */
#include "logkeeper/internal/logs-use-case/logs_use_case.hpp"

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"

namespace logkeeper::internal::logs_use_case {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

class UseCase final : public Interface {
 public:
  explicit UseCase(std::shared_ptr<user_logs_repository::Interface> repo) : repo_(tools::di::NotNil(std::move(repo))) {}

  Status CreateUserLog(const tools::platform::Ctx& ctx, const models::Logging& record) override {
    if (auto st = repo_->CreateUserLog(ctx, record); !st) {
      return fail_wrap(st.error(), "logs_use_case useCase CreateUserLog CreateUserLog failed");
    }
    return {};
  }

  Result<ListResult> ListUserLogs(const tools::service_request::UserContext& uc,
                                  const models::ListLogsParams& params) override {
    // Checked before the query, so a refused caller costs no repository work.
    if (!allowed(uc)) return fail(tools::service_request::Forbidden("has no logs access").error());
    auto r = repo_->ListUserLogs(uc.ctx(), params);
    if (!r) return fail_wrap(r.error(), "logs_use_case useCase ListUserLogs ListUserLogs failed");
    return r;
  }

 private:
  static bool allowed(const tools::service_request::UserContext& uc) {
    // The order matters: a system context passes before user information is looked up, and a super
    // user passes without any codes. Missing user information or a missing code list means
    // refusal; a list such as {7, 1024} passes.
    if (uc.IsSystemContext()) return true;
    auto info = uc.CurrentUserInfo();
    if (!info) return false;
    if (info->is_super_user) return true;
    if (!info->has_access_codes) return false;
    const auto& codes = *info->has_access_codes;
    return std::find(codes.begin(), codes.end(), kLogsAccessCode) != codes.end();
  }

  std::shared_ptr<user_logs_repository::Interface> repo_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<user_logs_repository::Interface> repo) {
  return std::make_shared<UseCase>(std::move(repo));
}

}  // namespace logkeeper::internal::logs_use_case
