#pragma once
// The notification store: one row per notification, one reference per recipient, the users who switched
// info notifications off, and every query of the intake and the HTTP API. Every operation takes the
// user identifier explicitly; the context only carries the database handle (or a transaction).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/service-request/service_request.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace services::notifications::internal::notifications_repository {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

struct UserRef {
  std::uint64_t user_notification_id = 0;
  std::uint64_t user_id = 0;
  bool is_viewed = false;
};

struct UserNotification {
  std::uint64_t id = 0;
  tools::types::UTCTime create_date;  // zero: the insertion time
  std::vector<UserRef> users;
  std::string source_module;
  std::string event_type;
  std::uint8_t event_level = 0;
  std::string event_data;  // raw JSON as received; empty: null
  std::vector<std::uint64_t> UsersIDs() const;
};

struct ViewUserNotification {
  UserNotification n;
  bool is_viewed = false;
};
// id, create_date, event_type, event_level, event_data (as stored), is_viewed.
nlohmann::ordered_json to_ordered_json(const ViewUserNotification& v);

struct ListParams {
  int offset = 0;
  int limit = 30;
  bool include_viewed = true;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status CreateNotification(const Ctx& ctx, UserNotification& n) = 0;
  virtual Result<std::vector<std::uint64_t>> GetNotificationUsers(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::int64_t> GetNumOfNotViewed(const Ctx& ctx, std::uint64_t user_id) = 0;
  virtual Status IgnoreInfo(const Ctx& ctx, std::uint64_t user_id) = 0;
  virtual Status StopIgnoreInfo(const Ctx& ctx, std::uint64_t user_id) = 0;
  virtual Result<bool> IsUserIgnoresInfo(const Ctx& ctx, std::uint64_t user_id) = 0;
  virtual Result<std::pair<std::vector<ViewUserNotification>, std::int64_t>> ListUserNotifications(
      const Ctx& ctx, std::uint64_t user_id, const ListParams& p) = 0;
  virtual Status MarkViewed(const Ctx& ctx, std::uint64_t user_id, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<std::vector<std::string>> DeleteUserNotification(const Ctx& ctx, std::uint64_t id,
                                                                  std::uint64_t user_id) = 0;
  virtual Result<std::vector<std::string>> DeleteAllUserNotifications(const Ctx& ctx, std::uint64_t user_id) = 0;
};

std::shared_ptr<Interface> NewRepo(std::shared_ptr<tools::service_request::Extractor> db);

}  // namespace services::notifications::internal::notifications_repository
