#pragma once
// What the module-side authentication asks the manager: a user token's access snapshot and a share
// link's record. The manager client implements it; tests use a fake.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::module {

using app_types::type_module::UserAccessInfo;

// The module API's answer to a token check.
struct ModuleHasAccessResponse {
  int error_response_code = 0;
  UserAccessInfo user_access_info;
};

// A share link as the manager describes it, with the access snapshot of the link's creator.
struct ShareResponse {
  std::int64_t space = 0;
  std::uint64_t source_id = 0;
  std::string hash;
  std::string shared_type;
  std::string time_limit_type;
  std::uint64_t time_limit_number = 0;
  std::optional<std::int64_t> time_remain;
  UserAccessInfo user_access_info;
  bool operator==(const ShareResponse&) const = default;
};

void to_json(nlohmann::json& j, const ModuleHasAccessResponse& r);
void from_json(const nlohmann::json& j, ModuleHasAccessResponse& r);
void to_json(nlohmann::json& j, const ShareResponse& r);
void from_json(const nlohmann::json& j, ShareResponse& r);

class ManagerAccess {
 public:
  virtual ~ManagerAccess() = default;
  // POST check-access with the token: the snapshot of a valid token, an error otherwise.
  virtual platform::Result<ModuleHasAccessResponse> GetUserAccess(const platform::Ctx& ctx,
                                                                  const std::string& token) = 0;
  // POST shared/check-access with the hash: the link's record (nullopt when the answer holds none).
  virtual platform::Result<std::optional<ShareResponse>> GetSharedUserAccess(const platform::Ctx& ctx,
                                                                             const std::string& hash) = 0;
};

}  // namespace tools::module
