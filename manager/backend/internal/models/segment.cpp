#include "manager/backend/internal/models/segment.hpp"

#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;
using json_helpers::read;

void to_json(nlohmann::ordered_json& j, const Sort& s) {
  j = nlohmann::ordered_json::object();
  j["column_id"] = s.ColumnId;
  j["direction"] = s.Direction;
  j["agg_fn"] = s.AggFn;
}

void from_json(const nlohmann::json& j, Sort& s) {
  read(j, "column_id", s.ColumnId);
  read(j, "direction", s.Direction);
  read(j, "agg_fn", s.AggFn);
}

void to_json(nlohmann::ordered_json& j, const SegmentFilter& f) {
  j = nlohmann::ordered_json::object();
  if (!f.Logical.empty()) j["logical"] = f.Logical;
  if (f.ColumnId) j["column_id"] = *f.ColumnId;
  if (!f.Action.empty()) j["action"] = f.Action;
  if (!f.Value.is_null()) j["value"] = nlohmann::ordered_json::parse(f.Value.dump());
  if (!f.Child.empty()) {
    auto c = nlohmann::ordered_json::array();
    for (const auto& x : f.Child) c.push_back(x);
    j["child"] = std::move(c);
  }
}

void from_json(const nlohmann::json& j, SegmentFilter& f) {
  read(j, "logical", f.Logical);
  read(j, "column_id", f.ColumnId);
  read(j, "action", f.Action);
  if (auto it = j.find("value"); it != j.end()) f.Value = *it;
  read(j, "child", f.Child);
}

namespace {

template <class T>
Result<::tools::db::Value> encode_list(const std::vector<T>& items, const char* marshal_failed) {
  try {
    auto j = nlohmann::ordered_json::array();
    for (const auto& x : items) j.push_back(x);
    return ::tools::db::Value(j.dump());
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(marshal_failed));
  }
}

template <class T>
Status decode_list(const ::tools::db::Value& v, std::vector<T>& out, const char* unmarshal_failed) {
  std::string_view text;
  if (const auto* b = v.get_if<::tools::db::Bytes>())
    text = b->data;
  else if (const auto* s = v.get_if<std::string>())
    text = *s;
  else
    return pf::fail("DatasetSegment.Scan(): unexpected data type");
  try {
    auto j = nlohmann::json::parse(text);
    out = j.is_null() ? std::vector<T>{} : j.get<std::vector<T>>();
    return {};
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(unmarshal_failed));
  }
}

}  // namespace

Result<::tools::db::Value> Sorts::to_db() const { return encode_list(Items, "models Sorts Value Marshal failed"); }
Status Sorts::from_db(const ::tools::db::Value& v) {
  return decode_list(v, Items, "models Sorts Scan Unmarshal failed");
}
Result<::tools::db::Value> Filters::to_db() const { return encode_list(Items, "models Filters Value Marshal failed"); }
Status Filters::from_db(const ::tools::db::Value& v) {
  return decode_list(v, Items, "models Filters Scan Unmarshal failed");
}

}  // namespace manager::internal::models
