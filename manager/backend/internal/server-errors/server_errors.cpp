/*
 * Builds the 400 validation error for a module listed twice in a role's rights.
 */
#include "manager/backend/internal/server-errors/server_errors.hpp"

#include <fmt/format.h>

namespace manager::internal::server_errors {

namespace se = ::tools::server_errors;

se::ServiceError RoleDuplicatedModuleRights(std::string_view module_name) {
  se::ServiceError e(se::kValidationError, "Validation request error", "validation error", 400);
  se::ValidationErrorField f{"duplicated", fmt::format("module_rights.module_name {}", module_name), ""};
  // The same field is stored as JSON and in the map, so change both together.
  e.Errors = nlohmann::json{{"duplicated", f}};
  e.ValidationErrors["duplicated"] = f;
  return e;
}

}  // namespace manager::internal::server_errors
