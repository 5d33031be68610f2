#pragma once
// Request records of the column operations that the column and calculated-column services take.

#include <cstdint>
#include <string>

namespace manager::internal::services::column_service {

// One variable of a calculated column: the parameter name and the column that supplies its value.
struct Variable {
  std::uint64_t VariableColumnId = 0;
  std::string AggregationFunc;
  std::string Name;
  template <class V>
  void visit(V& v) {
    v("variable_column_id", VariableColumnId);
    v("aggregation_func", AggregationFunc);
    v("name", Name);
  }
};

}  // namespace manager::internal::services::column_service
