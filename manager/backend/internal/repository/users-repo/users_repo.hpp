#pragma once
// The users repository: the look-ups other parts of the manager make on app_users (the rest of the
// users' storage comes with the users subsystem).

#include <cstdint>
#include <memory>
#include <vector>

#include "common/backend/tools/entities/entity.hpp"
#include "manager/backend/internal/repository/db/injector.hpp"

namespace manager::internal::repository::users_repo {

using ::tools::entities::EntityInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;

class Repository {
 public:
  virtual ~Repository() = default;
  // Users whose role_id is the role, as (id, username).
  virtual Result<std::vector<EntityInfo>> GetByRoleId(const Ctx& ctx, std::uint64_t role_id) = 0;
  // Members of the group, as (id, username).
  virtual Result<std::vector<EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) = 0;
};

std::shared_ptr<Repository> NewUsersRepo(std::shared_ptr<db::Extractor> extractor);

// Rows of (id, name) into EntityInfo records; a failure is wrapped with context.
Result<std::vector<EntityInfo>> QueryEntityInfo(const db::DB& handle, std::string_view sql, std::uint64_t id,
                                                const char* context);

}  // namespace manager::internal::repository::users_repo
