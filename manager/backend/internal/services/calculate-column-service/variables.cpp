/*
 * Stateless helpers: an id of 7 gives the key "_calculation_variable_7", a variable with id 0 is
 * keyed by its name, and a column without Calculate is not virtual.
 */
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

std::string VariableToKey(const models::CalculateColumnVariable& variable) {
  if (variable.Base.Id == 0) return "_calculation_variable_" + variable.Name;
  return "_calculation_variable_" + std::to_string(variable.Base.Id);
}

bool IsVirtualColumn(const models::Column& column) { return column.Calculate && !column.Calculate->SaveResult; }

}  // namespace manager::internal::services::calculate_column_service
