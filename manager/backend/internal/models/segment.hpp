#pragma once
// Dataset segments (table dataset_segment) and their jsonb columns sort and filters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/remote/manager-client/records.hpp"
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

// One segment condition: the toolkit's client filter.
using SegmentFilter = ::tools::remote::manager_client::Filter;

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
