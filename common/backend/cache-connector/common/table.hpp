#pragma once

// Records of a database's table listing, its paging parameters, date-mask elements and the dialect name.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cache_connector::common {

struct TableColumn {
  std::string Name;  // key "name"
  std::string Type;  // key "type": the database's own type name
  bool operator==(const TableColumn&) const = default;
};

struct Table {
  std::string Name;                  // key "name"
  std::string Scheme;                // key "scheme"
  std::vector<TableColumn> Columns;  // key "columns"
  bool operator==(const Table&) const = default;
};

struct RequestParams {
  std::int64_t Offset = 0;  // key "offset"
  std::int64_t Limit = 0;   // key "limit"
};

struct LayoutData {
  std::string Type;    // key "type"
  std::string Value;   // key "value"
  std::string Suffix;  // key "suffix"
  bool Disabled = false;  // key "disabled"
  bool operator==(const LayoutData&) const = default;
};

// Name of a cache dialect where one is logged.
using SourceType = std::string;

inline void to_json(nlohmann::json& j, const TableColumn& c) { j = {{"name", c.Name}, {"type", c.Type}}; }
inline void from_json(const nlohmann::json& j, TableColumn& c) {
  c.Name = j.value("name", std::string{});
  c.Type = j.value("type", std::string{});
}
inline void to_json(nlohmann::json& j, const Table& t) {
  j = {{"name", t.Name}, {"scheme", t.Scheme}, {"columns", t.Columns}};
}
inline void from_json(const nlohmann::json& j, Table& t) {
  t.Name = j.value("name", std::string{});
  t.Scheme = j.value("scheme", std::string{});
  t.Columns = j.value("columns", std::vector<TableColumn>{});
}
inline void to_json(nlohmann::json& j, const RequestParams& p) { j = {{"offset", p.Offset}, {"limit", p.Limit}}; }
inline void from_json(const nlohmann::json& j, RequestParams& p) {
  p.Offset = j.value("offset", std::int64_t{0});
  p.Limit = j.value("limit", std::int64_t{0});
}
inline void to_json(nlohmann::json& j, const LayoutData& l) {
  j = {{"type", l.Type}, {"value", l.Value}, {"suffix", l.Suffix}, {"disabled", l.Disabled}};
}
inline void from_json(const nlohmann::json& j, LayoutData& l) {
  l.Type = j.value("type", std::string{});
  l.Value = j.value("value", std::string{});
  l.Suffix = j.value("suffix", std::string{});
  l.Disabled = j.value("disabled", false);
}

}  // namespace cache_connector::common
