#pragma once
// Request records of the column operations that the column and calculated-column services take, bound by
// the column handlers (JSON keys and validation rules listed once in fields()).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/tools/rest-service/record.hpp"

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
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("VariableColumnId", &Variable::VariableColumnId, {.json = "variable_column_id"}),
                           field("AggregationFunc", &Variable::AggregationFunc, {.json = "aggregation_func"}),
                           field("Name", &Variable::Name, {.json = "name"}));
  }
};

// A plain column to add: Path, when given, is the storage name (checked for its form by CreateLocal).
struct RequestCreateLocal {
  std::string Name;
  std::int64_t BaseType = 0;  // 0 text, 1 number, 2 date-time, 3 boolean
  std::string Path;
  std::string SourcePath;
  ::cache_connector::common::ColumnType base_type() const {
    return static_cast<::cache_connector::common::ColumnType>(BaseType);
  }
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestCreateLocal;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required", .mod = "trim"}),
                           field("BaseType", &R::BaseType, {.json = "base_type", .binding = "gte=0,lte=3"}),
                           field("Path", &R::Path, {.json = "path", .mod = "trim"}),
                           field("SourcePath", &R::SourcePath, {.json = "source_path", .mod = "trim"}));
  }
};

// A calculated column to add or edit: a Python function body over the variables, in parameter order.
struct RequestCalculate {
  std::string Name;
  std::int64_t BaseType = 0;
  std::string Formula;
  bool SaveResult = false;
  std::vector<Variable> Variables;
  ::cache_connector::common::ColumnType base_type() const {
    return static_cast<::cache_connector::common::ColumnType>(BaseType);
  }
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestCalculate;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required", .mod = "trim"}),
                           field("BaseType", &R::BaseType, {.json = "base_type", .binding = "gte=0,lte=3"}),
                           field("Formula", &R::Formula, {.json = "formula", .binding = "required", .mod = "trim"}),
                           field("SaveResult", &R::SaveResult, {.json = "save_result"}),
                           field("Variables", &R::Variables, {.json = "variables", .binding = "omitempty,dive"}));
  }
};

// A calculated column computed on one page without storing it; Id is the column being edited (0: new).
// Limit 0 to 1000, Offset from 0.
struct RequestPreviewCalculate {
  std::string Name;
  std::int64_t BaseType = 0;
  std::string Formula;
  bool SaveResult = false;
  std::vector<Variable> Variables;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::uint64_t Id = 0;
  RequestCalculate calculate() const { return {Name, BaseType, Formula, SaveResult, Variables}; }
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestPreviewCalculate;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required", .mod = "trim"}),
                           field("BaseType", &R::BaseType, {.json = "base_type", .binding = "gte=0,lte=3"}),
                           field("Formula", &R::Formula, {.json = "formula", .binding = "required", .mod = "trim"}),
                           field("SaveResult", &R::SaveResult, {.json = "save_result"}),
                           field("Variables", &R::Variables, {.json = "variables", .binding = "omitempty,dive"}),
                           field("Limit", &R::Limit, {.json = "limit", .binding = "gte=0,lte=1000"}),
                           field("Offset", &R::Offset, {.json = "offset", .binding = "gte=0"}),
                           field("Id", &R::Id, {.json = "id"}));
  }
};

}  // namespace manager::internal::services::column_service
