#pragma once

// Records of a database's table listing, its paging parameters, date-mask elements and the dialect name.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/visit.hpp"

namespace cache_connector::common {

struct TableColumn {
  std::string Name;  // key "name"
  std::string Type;  // key "type": the database's own type name
  template <class V>
  void visit(V& v) {
    v("name", Name);
    v("type", Type);
  }
  bool operator==(const TableColumn&) const = default;
};

struct Table {
  std::string Name;                  // key "name"
  std::string Scheme;                // key "scheme"
  std::vector<TableColumn> Columns;  // key "columns"
  template <class V>
  void visit(V& v) {
    v("name", Name);
    v("scheme", Scheme);
    v("columns", Columns);
  }
  bool operator==(const Table&) const = default;
};

struct RequestParams {
  std::int64_t Offset = 0;  // key "offset"
  std::int64_t Limit = 0;   // key "limit"
  template <class V>
  void visit(V& v) {
    v("offset", Offset);
    v("limit", Limit);
  }
};

struct LayoutData {
  std::string Type;       // key "type"
  std::string Value;      // key "value"
  std::string Suffix;     // key "suffix"
  bool Disabled = false;  // key "disabled"
  template <class V>
  void visit(V& v) {
    v("type", Type);
    v("value", Value);
    v("suffix", Suffix);
    v("disabled", Disabled);
  }
  bool operator==(const LayoutData&) const = default;
};

// Name of a cache dialect where one is logged.
using SourceType = std::string;

using tools::json::from_json;
using tools::json::to_json;

}  // namespace cache_connector::common
