#pragma once
// The owners of an SVG picture list, read from the users mirror.
//
//   Owners owners;
//   KV_CHECK(service->LoadOwners(ctx, owners, pictures));   // owners[7] = the mirror row of user 7

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"

namespace dashboard::internal::services::svg_service {

using Owners = std::map<std::uint64_t, models::User>;

class Interface {
 public:
  virtual ~Interface() = default;
  // One mirror query for the non-null owners of the pictures; a user the mirror lacks gets no entry.
  virtual ::tools::platform::Status LoadOwners(const ::tools::user_context::UserContext& ctx, Owners& owners,
                                               const std::vector<models::Svg>& svgs) = 0;
};

// A missing users repository stops the start with "is nil!".
std::shared_ptr<Interface> NewSvgService(std::shared_ptr<repository::users_repo::UsersRepo> users);

}  // namespace dashboard::internal::services::svg_service
