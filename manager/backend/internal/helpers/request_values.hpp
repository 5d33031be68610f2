#pragma once
// Readers of the values the middleware chain stores on a request, by their keys:
//   "user"            the authenticated user (models::Users, by value)
//   "userAccessInfo"  the user's access snapshot (std::shared_ptr<UserAccessInfo>)
//   "moduleName"      the calling module's name (std::string)
//   "sharedInfo"      the share link being used (models::Shared, by value)
// A Must* reader whose key is absent, or holds another type, aborts the request by throwing
// RequestValueMissing ("Key \"user\" does not exist"); the recovery step turns it into the error answer.
// Handlers call them only on routes whose middleware stores the value.
//
// Request is the HTTP layer's request context: anything with `const std::any* get(std::string_view)`.

#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "manager/backend/internal/models/shared.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::helpers {

inline constexpr const char* kUserKey = "user";
inline constexpr const char* kUserAccessInfoKey = "userAccessInfo";
inline constexpr const char* kModuleNameKey = "moduleName";
inline constexpr const char* kSharedInfoKey = "sharedInfo";
// The session token a request was authenticated by (text), when it was one.
inline constexpr const char* kSessionTokenKey = "sessionToken";

class RequestValueMissing : public std::runtime_error {
 public:
  explicit RequestValueMissing(std::string_view key)
      : std::runtime_error("Key \"" + std::string(key) + "\" does not exist") {}
};

namespace detail {
template <class T, class Request>
const T& must_get(const Request& c, std::string_view key) {
  const std::any* a = c.get(key);
  const T* v = a ? std::any_cast<T>(a) : nullptr;
  if (v == nullptr) throw RequestValueMissing(key);
  return *v;
}
}  // namespace detail

template <class Request>
const models::Users& MustGetUser(const Request& c) {
  return detail::must_get<models::Users>(c, kUserKey);
}

template <class Request>
std::shared_ptr<::app_types::type_module::UserAccessInfo> MustGetUserAccessInfo(const Request& c) {
  auto p = detail::must_get<std::shared_ptr<::app_types::type_module::UserAccessInfo>>(c, kUserAccessInfoKey);
  if (!p) throw RequestValueMissing(kUserAccessInfoKey);
  return p;
}

template <class Request>
const std::string& MustGetModuleName(const Request& c) {
  return detail::must_get<std::string>(c, kModuleNameKey);
}

template <class Request>
const models::Shared& MustGetSharedInfo(const Request& c) {
  return detail::must_get<models::Shared>(c, kSharedInfoKey);
}

// Like MustGetUserAccessInfo, but nullptr when the key is absent.
template <class Request>
std::shared_ptr<::app_types::type_module::UserAccessInfo> TryGetUserAccessInfo(const Request& c) {
  if (c.get(kUserAccessInfoKey) == nullptr) return nullptr;
  return MustGetUserAccessInfo(c);
}

}  // namespace manager::internal::helpers
