#pragma once
// User management: creating, editing, listing and deleting users (users right, 32), the caller's own
// profile, password and API token. Writes are announced through the app_users replication producer
// (checked for health before every write, published after the commit).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::user_use_cases {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using UserContext = ::tools::user_context::UserContext;

// Create and edit alike; on edit an empty password keeps the stored one.
struct RequestCreate {
  std::string Username, FirstName, MiddleName, LastName, Email, Password, Comment, ImagePath;
  std::optional<std::uint64_t> RoleId;
  bool SuperUser = false;
  std::optional<std::vector<std::uint64_t>> Groups;
};

struct RequestEditSelf {
  std::string Username, FirstName, MiddleName, LastName, Email, ImagePath;
};

struct RequestList {
  std::string Search, FirstName, LastName, MiddleName, Username, Email;
  std::optional<std::vector<std::uint64_t>> ExcludeIds, IncludeIds;
  std::int64_t Offset = 0, Limit = 30;
  std::string OrderBy, OrderDirection;
};

struct Deps {
  std::shared_ptr<repository::users_repo::Repository> users;
  std::shared_ptr<repository::role_repo::Repository> roles;
  std::shared_ptr<services::role_model_service::Service> role_model;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::token_repo::Interface> sessions;
  std::shared_ptr<cache::user_access_cache::Interface> cache;
  // the producer of table app_users
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> producer;
  // failures after a write (events at error level, evictions at warning level)
  std::function<void(const std::string&)> error_log, warn_log;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::Users> Create(const UserContext& uc, const RequestCreate& req) = 0;
  virtual Result<models::Users> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) = 0;
  virtual Result<models::Users> EditSelf(const UserContext& uc, const RequestEditSelf& req) = 0;
  // Ends the caller's other sessions; keep_token is the session the request came with (empty: none).
  virtual Status ChangePassword(const UserContext& uc, const std::string& old_password, const std::string& new_password,
                                const std::string& keep_token = {}) = 0;
  // The new plain token (only its digest is stored).
  virtual Result<std::string> UpdateToken(const UserContext& uc, const models::Users& caller) = 0;
  // The deleted user.
  virtual Result<models::Users> Delete(const UserContext& uc, std::uint64_t id) = 0;
  // The deleted users in load order.
  virtual Result<std::vector<models::Users>> DeleteList(const UserContext& uc,
                                                        const std::vector<std::uint64_t>& ids) = 0;
  // With the user's groups; absent: 404 without a message.
  virtual Result<models::Users> Get(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<repository::users_repo::Repository::Page> GetList(const Ctx& ctx, const RequestList& req) = 0;
};

// A missing dependency stops start-up with "is nil!".
std::shared_ptr<Interface> NewUserUseCases(Deps deps);

}  // namespace manager::internal::use_cases::user_use_cases
