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
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"

namespace tools::module {

using app_types::type_module::UserAccessInfo;

// The module API's records, as the manager client exchanges them.
using ModuleHasAccessResponse = tools::remote::manager_client::ModuleHasAccessResponse;
using ShareResponse = tools::remote::manager_client::ShareResponse;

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

// The manager client as the middleware's ManagerAccess.
class ManagerClientAccess final : public ManagerAccess {
 public:
  explicit ManagerClientAccess(std::shared_ptr<tools::remote::manager_client::ManagerHTTPClient> client)
      : client_(std::move(client)) {}
  platform::Result<ModuleHasAccessResponse> GetUserAccess(const platform::Ctx& ctx, const std::string& token) override {
    return client_->GetUserAccess(ctx, token);
  }
  platform::Result<std::optional<ShareResponse>> GetSharedUserAccess(const platform::Ctx& ctx,
                                                                     const std::string& hash) override {
    auto r = client_->GetSharedUserAccess(ctx, hash);
    if (!r) return std::unexpected(r.error());
    return std::optional<ShareResponse>(std::move(r->row));
  }

 private:
  std::shared_ptr<tools::remote::manager_client::ManagerHTTPClient> client_;
};

}  // namespace tools::module
