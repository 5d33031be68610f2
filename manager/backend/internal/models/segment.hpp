#pragma once
// Dataset segments (table dataset_segment) and their jsonb columns sort and filters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/visit_json.hpp"

#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/column.hpp"

namespace manager::internal::models {

struct Column;

struct Sort {
  std::uint64_t ColumnId = 0;  // column_id
  std::string Direction;       // direction
  std::string AggFn;           // agg_fn
  bool operator==(const Sort&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("column_id", ColumnId);
    v("direction", Direction);
    v("agg_fn", AggFn);
  }
};

// One segment condition; each key is left out when empty; children nest under child.
struct SegmentFilter {
  std::string Logical;                    // logical
  std::optional<std::uint64_t> ColumnId;  // column_id
  std::string Action;                     // action
  nlohmann::json Value;                   // value
  std::vector<SegmentFilter> Child;       // child
  bool operator==(const SegmentFilter&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("logical", Logical, ::tools::json::kOmitEmpty);
    v("column_id", ColumnId, ::tools::json::kOmitEmpty);
    v("action", Action, ::tools::json::kOmitEmpty);
    v("value", Value, ::tools::json::kOmitEmpty);
    v("child", Child, ::tools::json::kOmitEmpty);
  }
};

// Written as JSON text; read from raw bytes (a jsonb column read as text is taken too).
struct Sorts {
  std::vector<Sort> Items;
  bool operator==(const Sorts&) const = default;
  Result<::tools::db::Value> to_db() const;  // "models Sorts Value Marshal failed"
  Status from_db(const ::tools::db::Value&
                     v);  // "DatasetSegment.Scan(): unexpected data type", "models Sorts Scan Unmarshal failed"
};

struct Filters {
  std::vector<SegmentFilter> Items;
  bool operator==(const Filters&) const = default;
  Result<::tools::db::Value> to_db() const;  // "models Filters Value Marshal failed"
  Status from_db(const ::tools::db::Value&
                     v);  // "DatasetSegment.Scan(): unexpected data type", "models Filters Scan Unmarshal failed"
};

struct DatasetSegment {
  BaseModel Base;
  std::uint64_t DatasetId = 0;  // dataset_id
  std::string Name;             // name
  std::string Description;      // description
  bool Temporary = false;       // temporary
  std::vector<Column> Columns;  // columns (through dataset_segment_column_ref)
  models::Sorts Sort;           // sort
  models::Filters Filters;      // filters
};

}  // namespace manager::internal::models
