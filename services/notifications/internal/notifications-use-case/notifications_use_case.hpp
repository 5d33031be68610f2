#pragma once
// The notifications use case: intake (store, then push to the recipients that still hold it) and the
// caller's own operations; deleting the last reference to an export deletes its file in the background.

#include <memory>

#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "services/notifications/internal/cloud-storage/cloud_storage.hpp"
#include "services/notifications/internal/notifications-repository/notifications_repository.hpp"

namespace services::notifications::internal::notifications_use_case {

using notifications_repository::ListParams;
using notifications_repository::UserNotification;
using notifications_repository::ViewUserNotification;
using tools::platform::Result;
using tools::platform::Status;
using tools::service_request::UserContext;

// What the push needs of the WebSocket client.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual Status SendToClientsByIDs(const std::string& event, const std::vector<std::uint64_t>& ids,
                                    const nlohmann::ordered_json& payload) = 0;
};

struct Options {
  std::chrono::milliseconds cleanup_deadline{300000};
  // The file clean-ups that run at once and the ones that may wait; a deletion that finds the queue full
  // waits for room (bounded by its request's context).
  std::size_t cleanup_threads = 4;
  std::size_t cleanup_queue = 256;
  // The service log (required: a use case without one stops the process with "is nil!").
  std::shared_ptr<tools::logging::Logger> log;
};

class UseCase {
 public:
  UseCase(std::shared_ptr<tools::service_request::Extractor> tx, std::shared_ptr<cloud_storage::Interface> storage,
          std::shared_ptr<notifications_repository::Interface> repo, std::shared_ptr<Pusher> ws, Options options = {});
  ~UseCase();

  Status CreateNotificationAndSend(const UserContext& uc, UserNotification* n);
  Result<std::pair<std::vector<ViewUserNotification>, std::int64_t>> ListUserNotifications(const UserContext& uc,
                                                                                           const ListParams& p);
  Result<std::int64_t> GetNumOfNotViewed(const UserContext& uc);
  Status MarkViewed(const UserContext& uc, const std::vector<std::uint64_t>& ids);
  Status DeleteUserNotification(const UserContext& uc, std::uint64_t id);
  Status DeleteAllUserNotifications(const UserContext& uc);
  Result<bool> IsUserIgnoresInfo(const UserContext& uc);
  Status IgnoreInfo(const UserContext& uc);
  Status StopIgnoreInfo(const UserContext& uc);

  // Runs the file clean-ups already queued and waits for them (shut-down); later ones are refused.
  void WaitBackground() { cleanups_.stop(tools::platform::Executor::StopMode::drain); }

 private:
  void delete_files(const tools::platform::Ctx& ctx, std::vector<std::string> paths);

  std::shared_ptr<tools::service_request::Extractor> tx_;
  std::shared_ptr<cloud_storage::Interface> storage_;
  std::shared_ptr<notifications_repository::Interface> repo_;
  std::shared_ptr<Pusher> ws_;
  Options opts_;
  std::shared_ptr<tools::logging::Logger> log_;
  tools::platform::Executor cleanups_;  // last: stopped (drained) before the members its tasks use
};

// A storage path a clean-up may delete: relative, inside "exported_data/", without "..".
bool deletable_path(const std::string& path);

}  // namespace services::notifications::internal::notifications_use_case
