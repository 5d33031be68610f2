#pragma once
// The users mirror (app_users_read_only), written only by the replication consumer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::repository::users_repo {

class UsersRepo {
 public:
  virtual ~UsersRepo() = default;
  // The username of the mirror row; no row: an empty text and no error. A database error unwrapped.
  virtual ::tools::platform::Result<std::string> GetUsername(const ::tools::user_context::UserContext& ctx,
                                                             std::uint64_t user_id) const = 0;
  // The mirror rows of these users (an empty list runs nothing and gives none). A database error unwrapped.
  virtual ::tools::platform::Result<std::vector<models::User>> GetUsers(
      const ::tools::user_context::UserContext& ctx, const std::vector<std::uint64_t>& ids) const = 0;
};

std::shared_ptr<UsersRepo> NewUsersRepo(std::shared_ptr<::db_connector::tx::Extractor> db);

}  // namespace dashboard::internal::repository::users_repo
