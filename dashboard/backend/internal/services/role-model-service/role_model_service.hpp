#pragma once
// The dashboard's role model: the right codes a role may grant in the module, sent with the gateway
// registration, and the role test every use case makes before it looks at an entity's own rights.

#include <cstdint>
#include <memory>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/remote/gateway-client/records.hpp"

namespace dashboard::internal::services::role_model_service {

using ::app_types::type_module::UserAccessInfo;
using ::tools::remote::gateway_client::RoleModel;

// The right codes (single bits, so that a mask of several asks for any one of them).
inline constexpr std::int64_t kProjectsView = 1;
inline constexpr std::int64_t kProjectsFull = 2;
inline constexpr std::int64_t kWidgetsView = 4;
inline constexpr std::int64_t kWidgetsFull = 8;
inline constexpr std::int64_t kComponents = 16;
inline constexpr std::int64_t kThemes = 32;
inline constexpr std::int64_t kSvg = 64;

class Interface {
 public:
  virtual ~Interface() = default;
  // A new value on each call: three groups (components library, projects, widgets), labels "ru" then "en".
  virtual RoleModel GetRoleModel() const = 0;
  virtual bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask) const = 0;
};

std::shared_ptr<Interface> NewRoleModelService();

}  // namespace dashboard::internal::services::role_model_service
