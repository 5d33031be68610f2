#pragma once
// How rows carry the values of calculated-column variables, shared by the calculators and the query rule
// builders (which alias variable columns with the same keys).

#include <string>

#include "manager/backend/internal/models/column.hpp"

namespace manager::internal::services::calculate_column_service {

// "_calculation_variable_" and the variable's id, or its name while it is not stored (id 0).
std::string VariableToKey(const models::CalculateColumnVariable& variable);

// A calculated column whose values are not stored: computed on every query result.
bool IsVirtualColumn(const models::Column& column);

}  // namespace manager::internal::services::calculate_column_service
