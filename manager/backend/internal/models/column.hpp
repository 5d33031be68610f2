#pragma once
// A dataset column (table "column") and its calculated-column definition (table calculate_column).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/column_format.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

// The text of a calculated column's formula, stored in the bytea column formula.
struct Formula {
  std::string Text;
  bool operator==(const Formula&) const = default;
  ::tools::db::Value to_db() const { return ::tools::db::Value(Text); }
  // Raw bytes only ("Formula.Scan(): unexpected data type" otherwise).
  Status from_db(const ::tools::db::Value& v);
};

// Table calculate_column_variable.
struct CalculateColumnVariable {
  BaseModel Base;
  std::string Name;                               // name
  std::uint64_t CalculateId = 0;                  // calculate_id (column calculate_column_id)
  std::int64_t Order = 0;                         // order
  std::string AggregationFunc;                    // aggregation_func
  std::optional<std::uint64_t> VariableColumnId;  // variable_column_id
  bool operator==(const CalculateColumnVariable&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("calculate_id", CalculateId);
    v("order", Order);
    v("aggregation_func", AggregationFunc);
    v("variable_column_id", VariableColumnId);
  }
};

// Table calculate_column.
struct CalculateColumn {
  BaseModel Base;
  models::Formula Formula;                         // formula
  bool SaveResult = false;                         // save_result
  std::string Error;                               // error
  std::vector<CalculateColumnVariable> Variables;  // variables
  bool operator==(const CalculateColumn&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("formula", Formula.Text);
    v("save_result", SaveResult);
    v("error", Error);
    v("variables", Variables);
  }
};

// Table "column". Members without a JSON name are written under their member names.
struct Column {
  BaseModel Base;
  std::string Name;                                                                              // name
  std::string FieldType;                                                                         // field_type
  ::cache_connector::common::ColumnType BaseType = ::cache_connector::common::ColumnType::Text;  // base_type
  std::string Path;
  std::string SourcePath;
  std::uint8_t HasIndex = 0;
  std::int64_t Order = 0;
  std::optional<std::uint64_t> OwnerId;
  std::shared_ptr<Users> Owner;              // on delete set null; present only when read with it
  ColumnFormatSettings Formatter;            // column formatter
  std::optional<std::uint64_t> CalculateId;  // calculate_id
  std::optional<CalculateColumn> Calculate;  // calculate

  // The columns of table "column" (Owner and Calculate are relations the repositories read).
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("owner_id", OwnerId);
    v("field_type", FieldType);
    v("base_type", BaseType);
    v("path", Path);
    v("source_path", SourcePath);
    v("has_index", HasIndex);
    v("order", Order);
    v("formatter", Formatter);
    v("calculate_id", CalculateId);
  }

  // The cache column this column is stored in: its path and base type.
  ::cache_connector::common::Column GetColumnInfoType() const { return {Path, BaseType}; }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("field_type", FieldType);
    v("base_type", BaseType);
    v("Path", Path);
    v("SourcePath", SourcePath);
    v("HasIndex", HasIndex);
    v("Order", Order);
    v("OwnerId", OwnerId);
    v("Owner", Owner);
    v("Formatter", Formatter);
    v("calculate_id", CalculateId);
    v("calculate", Calculate);
  }
};

// A new column (no id and no dates yet, HasIndex 0). Without a formatter it gets the default format.
// Callers pass "col_" and the column's number in the dataset as the path.
Column NewColumn(std::string name, std::string path, std::string source_path, std::string field_type,
                 std::optional<std::uint64_t> owner_id, ::cache_connector::common::ColumnType base_type,
                 std::int64_t order, std::optional<std::uint64_t> calculate_id = std::nullopt,
                 std::optional<CalculateColumn> calculate = std::nullopt,
                 std::optional<ColumnFormatSettings> formatter = std::nullopt);

}  // namespace manager::internal::models
