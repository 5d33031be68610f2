#pragma once
// Checks of a calculated column's variables before it is stored: none may lead back to the column itself.

#include <cstdint>
#include <vector>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/services/column-service/requests.hpp"

namespace manager::internal::services::calculate_column_service {

using Variable = column_service::Variable;

// Refuses (400) a variable whose source column is not in the dataset ("variable column not found in dataset
// id: N") and any chain of calculated columns, saved or not, that comes back to a column already on it,
// starting from column_id ("reference cycle not allowed. other column alredy references on column N").
// Chains that only meet are accepted. No database access.
::tools::platform::Status ValidateCycleReferences(const std::vector<Variable>& variables, std::uint64_t column_id,
                                                  const models::Dataset& dataset);

}  // namespace manager::internal::services::calculate_column_service
