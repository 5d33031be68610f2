/*
 * Checks a share type by exact text comparison and returns the value to store, leaving the object
 * itself unchanged.
 */
#include "manager/backend/internal/models/shared.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

Result<SharedType> SharedType::Validate() const {
  if (Value.empty()) return SharedType{"unlimited"};
  if (Value == "password" || Value == "timeLimit" || Value == "unlimited") return *this;
  return pf::fail("SharedType invalid enum");
}

}  // namespace manager::internal::models
