/*
 * Stores and pushes new notifications and serves the operations a user runs on their own list. The
 * user operations take the id from the request through caller and pass it to the repository, so a
 * client never supplies it. Both deletions give the paths returned by the repository to
 * delete_files, which filters them with deletable_path and queues the storage deletion on an
 * executor. Repository errors go back wrapped, whereas push and file clean-up errors are only
 * logged.
 */
#include "services/notifications/internal/notifications-use-case/notifications_use_case.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace services::notifications::internal::notifications_use_case {

using tools::platform::fail;
using tools::platform::fail_wrap;

// Compares whole segments, so "exported_data/a..b.xlsx" passes while "exported_data/../x" fails at
// its second segment. Backslashes are refused up front, which leaves '/' as the one separator the
// loop has to split on.
bool deletable_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  // The bare 14-character prefix is refused as well, since it names the directory and not a file
  // in it.
  if (path.rfind("exported_data/", 0) != 0 || path.size() == std::string("exported_data/").size()) return false;
  std::size_t start = 0;
  // The bound includes size() because a path ending in '/' leaves start equal to it; substr then
  // yields an empty segment and the loop breaks.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string seg = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Members initialise in declaration order, so opts_ must stay ahead of log_, and both ahead of
// cleanups_, which reads them. Thread and queue settings of 0 are raised to 1. The error callback
// holds its own reference to the logger.
UseCase::UseCase(std::shared_ptr<tools::service_request::Extractor> tx,
                 std::shared_ptr<cloud_storage::Interface> storage,
                 std::shared_ptr<notifications_repository::Interface> repo, std::shared_ptr<Pusher> ws, Options options)
    : tx_(tools::di::NotNil(std::move(tx))),
      storage_(tools::di::NotNil(std::move(storage))),
      repo_(tools::di::NotNil(std::move(repo))),
      ws_(tools::di::NotNil(std::move(ws))),
      opts_(std::move(options)),
      log_(tools::di::NotNil(opts_.log)),
      cleanups_({.name = "notify-cleanup",
                 .threads = 1,
                 .max_threads = std::max<std::size_t>(opts_.cleanup_threads, 1),
                 .queue_capacity = std::max<std::size_t>(opts_.cleanup_queue, 1),
                 .on_error = [l = log_](std::string_view m) { l->error(std::string(m)); }}) {}

// Blocks until the queued deletions have run. Each gets up to cleanup_deadline, five minutes by
// default, so destruction can take a while.
UseCase::~UseCase() { cleanups_.stop(tools::platform::Executor::StopMode::drain); }

namespace {

// A failed lookup and a missing user id both end in the same 401; the cause of a failed lookup is
// not passed on.
Result<std::uint64_t> caller(const UserContext& uc) {
  auto info = uc.CurrentUserInfo();
  if (!info || !info->user_id) {
    return fail(tools::server_errors::ServiceError(tools::server_errors::kUnauthorized, "Unauthorized",
                                                   "user is not authorized", 401)
                    .error());
  }
  return *info->user_id;
}

}  // namespace

// A null n is logged and counts as success. The insert has to come first because it fills n->id,
// which the recipient query needs.
Status UseCase::CreateNotificationAndSend(const UserContext& uc, UserNotification* n) {
  if (!n) {
    log_->warn("CreateNotificationAndSend: nil notification");
    return {};
  }
  if (auto st = repo_->CreateNotification(uc.ctx(), *n); !st) {
    return fail_wrap(st.error(), "notifications_use_case useCase CreateNotificationAndSend CreateNotification failed");
  }
  // The recipients are read back instead of taken from n->users, since the store drops duplicates
  // and, for info notifications, the users who ignore them. An error here comes after the insert,
  // so repeating the whole call may store a second notification.
  auto users = repo_->GetNotificationUsers(uc.ctx(), n->id);
  if (!users) {
    return fail_wrap(users.error(),
                     "notifications_use_case useCase CreateNotificationAndSend GetNotificationUsers failed");
  }
  ViewUserNotification v{*n, false};
  // A failed push does not fail the call: the notification is stored by now and recipients can
  // still list it.
  if (auto st = ws_->SendToClientsByIDs("notification", *users, notifications_repository::to_ordered_json(v)); !st) {
    log_->warnf("error during sending notifications with websocket: {}", st.error().what());
  }
  return {};
}

Result<std::pair<std::vector<ViewUserNotification>, std::int64_t>> UseCase::ListUserNotifications(const UserContext& uc,
                                                                                                  const ListParams& p) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  // The second value is the total matching the filter, not the page length: offset 10 over 3 rows
  // gives an empty page and 3.
  auto r = repo_->ListUserNotifications(uc.ctx(), *id, p);
  if (!r)
    return fail_wrap(r.error(), "notifications_use_case useCase ListUserNotifications ListUserNotifications failed");
  return r;
}

Result<std::int64_t> UseCase::GetNumOfNotViewed(const UserContext& uc) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  auto r = repo_->GetNumOfNotViewed(uc.ctx(), *id);
  if (!r) return fail_wrap(r.error(), "notifications_use_case useCase GetNumOfNotViewed GetNumOfNotViewed failed");
  return r;
}

// An empty ids marks all of the caller's notifications as viewed, so a caller with nothing to mark
// must not pass an empty list.
Status UseCase::MarkViewed(const UserContext& uc, const std::vector<std::uint64_t>& ids) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  if (auto st = repo_->MarkViewed(uc.ctx(), *id, ids); !st) {
    return fail_wrap(st.error(), "notifications_use_case useCase MarkViewed MarkViewed failed");
  }
  return {};
}

// ctx bounds only the wait for a place in the queue. Failures are logged and not returned, because
// the references are already deleted when this runs.
void UseCase::delete_files(const tools::platform::Ctx& ctx, std::vector<std::string> paths) {
  std::vector<std::string> safe;
  for (auto& p : paths) {
    if (deletable_path(p)) {
      safe.push_back(std::move(p));
    } else {
      log_->warnf("notifications_use_case skipped a storage path outside exported_data/: {}", p);
    }
  }
  if (safe.empty()) return;
  // The task captures copies of what it needs rather than this.
  auto storage = storage_;
  auto log = log_;
  auto deadline = opts_.cleanup_deadline;
  auto queued = cleanups_.submit(
      [storage, log, deadline, safe = std::move(safe)] {
        // A fresh context, as the request's own may end before the task runs and would then cancel
        // the deletion.
        auto ctx = tools::platform::Ctx().with_timeout(deadline);
        if (auto st = storage->Delete(ctx, {safe}); !st) {
          log->errorf("Error during deleting notification linked files in cloud storage: {}", st.error().what());
        }
      },
      ctx);
  if (!queued) {
    log_->errorf("Error during deleting notification linked files in cloud storage: {}", queued.error().what());
  }
}

Status UseCase::DeleteUserNotification(const UserContext& uc, std::uint64_t nid) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  // The caller's id limits the deletion to their own reference. For a notification they do not
  // hold, or one others still hold, no paths come back and the call succeeds.
  auto paths = repo_->DeleteUserNotification(uc.ctx(), nid, *id);
  if (!paths) {
    return fail_wrap(paths.error(),
                     "notifications_use_case useCase DeleteUserNotification DeleteUserNotification failed");
  }
  delete_files(uc.ctx(), std::move(*paths));
  return {};
}

Status UseCase::DeleteAllUserNotifications(const UserContext& uc) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  // Paths come back just for files whose last reference went with this call; an export shared with
  // another user keeps its file.
  auto paths = repo_->DeleteAllUserNotifications(uc.ctx(), *id);
  if (!paths) {
    return fail_wrap(paths.error(),
                     "notifications_use_case useCase DeleteAllUserNotifications DeleteAllUserNotifications failed");
  }
  delete_files(uc.ctx(), std::move(*paths));
  return {};
}

Result<bool> UseCase::IsUserIgnoresInfo(const UserContext& uc) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  auto r = repo_->IsUserIgnoresInfo(uc.ctx(), *id);
  if (!r) return fail_wrap(r.error(), "notifications_use_case useCase IsUserIgnoresInfo IsUserIgnoresInfo failed");
  return r;
}

Status UseCase::IgnoreInfo(const UserContext& uc) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  // Affects later notifications only, as the store applies the setting at creation. Repeating the
  // call is harmless.
  if (auto st = repo_->IgnoreInfo(uc.ctx(), *id); !st) {
    return fail_wrap(st.error(), "notifications_use_case useCase IgnoreInfo IgnoreInfo failed");
  }
  return {};
}

Status UseCase::StopIgnoreInfo(const UserContext& uc) {
  auto id = caller(uc);
  if (!id) return std::unexpected(id.error());
  // Info notifications skipped while the setting was on do not appear afterwards.
  if (auto st = repo_->StopIgnoreInfo(uc.ctx(), *id); !st) {
    return fail_wrap(st.error(), "notifications_use_case useCase StopIgnoreInfo StopIgnoreInfo failed");
  }
  return {};
}

}  // namespace services::notifications::internal::notifications_use_case
