#pragma once
// Share-link operations for other services (create, read, edit, renew the address, delete) and for
// visitors (open by hash, unlock a password link). A link is named by (module, owner, space, source); the
// acting user's snapshot is stored with the link at creation, edit and renewal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "manager/backend/internal/models/shared.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::internal::use_cases::shared_use_case {

using ::app_types::type_module::UserAccessInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
namespace models = ::manager::internal::models;

// Which link: the calling module, the owner, the space and the source.
struct LinkKey {
  std::string module;
  std::uint64_t owner_id = 0;
  std::int64_t space = 0;
  std::uint64_t source_id = 0;
};

// What a create, edit or renewal asks for.
struct LinkRequest {
  std::string shared_type;
  std::optional<std::string> password;
  std::string time_limit_type;
  std::uint64_t time_limit_number = 0;
  std::vector<std::uint64_t> datasets;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // A second link of one key: 400 "shared_use_case useCase Create AlreadyExistsWithoutSpace failed".
  virtual Result<models::Shared> Create(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                        const UserAccessInfo& snapshot) = 0;
  // Keeps the hash, restarts a time limit.
  virtual Result<models::Shared> Edit(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                      const UserAccessInfo& snapshot) = 0;
  // A new hash; type, password and time limit stay.
  virtual Result<models::Shared> UpdateUrl(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                           const UserAccessInfo& snapshot) = 0;
  virtual Result<models::Shared> Get(const Ctx& ctx, const LinkKey& key) = 0;
  virtual Status Delete(const Ctx& ctx, const LinkKey& key) = 0;
  virtual Status DeleteSource(const Ctx& ctx, const LinkKey& key) = 0;
  // Every owner's links of the module, space and source.
  virtual Status DeleteSourceAllUsers(const Ctx& ctx, const std::string& module, std::int64_t space,
                                      std::uint64_t source_id) = 0;
  // 404 for a missing or expired link.
  virtual Result<models::Shared> GetByHash(const Ctx& ctx, const std::string& hash) = 0;
  // The share token of the link for the right password.
  virtual Result<std::string> Auth(const Ctx& ctx, const std::string& hash, const std::string& password) = 0;
};

// The link as other services read it: every field, the time left (null without a time limit) and the
// given snapshot.
::tools::remote::manager_client::ShareResponse ShareResponseOf(const models::Shared& s,
                                                               std::optional<std::int64_t> time_remain,
                                                               const UserAccessInfo& snapshot);

std::shared_ptr<Interface> NewUseCase(
    std::shared_ptr<::db_connector::tx::Injector> injector,
    std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt,
    std::shared_ptr<::manager::internal::repository::shared_repo::Repository> repo,
    std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links);

}  // namespace manager::internal::use_cases::shared_use_case
