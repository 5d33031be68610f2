/*
 * Collects the owner ids set on a list of pictures, fetches those users with one repository call
 * and files them in the caller's map under their user id.
 */
#include "dashboard/backend/internal/services/svg-service/svg_service.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::services::svg_service {

namespace {

class svgService final : public Interface {
 public:
  explicit svgService(std::shared_ptr<repository::users_repo::UsersRepo> users)
      : users_(::tools::di::NotNil(std::move(users))) {}

  ::tools::platform::Status LoadOwners(const ::tools::user_context::UserContext& ctx, Owners& owners,
                                       const std::vector<models::Svg>& svgs) override {
    // Ids are not deduplicated: two pictures of user 7 put 7 in twice, and the map below still
    // ends with one entry for it.
    std::vector<std::uint64_t> ids;
    for (const auto& s : svgs)
      if (s.owner_id) ids.push_back(*s.owner_id);
    if (ids.empty()) return {};
    auto users = KV_TRY_WRAP(users_->GetUsers(ctx, ids), "svg_service LoadOwners GetUsers failed");
    // Adds to what owners already holds; an entry is overwritten only when its id comes back.
    for (auto& u : users) owners[u.id] = std::move(u);
    return {};
  }

 private:
  std::shared_ptr<repository::users_repo::UsersRepo> users_;
};

}  // namespace

std::shared_ptr<Interface> NewSvgService(std::shared_ptr<repository::users_repo::UsersRepo> users) {
  return std::make_shared<svgService>(std::move(users));
}

}  // namespace dashboard::internal::services::svg_service
