#pragma once
// The manager's own error constructors.

#include <string_view>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::server_errors {

// The role use case's error when a role names the same module twice among its module rights.
::tools::server_errors::ServiceError RoleDuplicatedModuleRights(std::string_view module_name);

}  // namespace manager::internal::server_errors
