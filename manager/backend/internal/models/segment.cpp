/*
 * Converts a segment's sort and filter lists to JSON text for the database and back. Both types
 * share two templates and differ in element type and error message. Standard exceptions from the
 * JSON work are caught there and returned as failed results.
 */
#include "manager/backend/internal/models/segment.hpp"

#include "manager/backend/internal/models/column.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

namespace {

template <class T>
Result<::tools::db::Value> encode_list(const std::vector<T>& items, const char* marshal_failed) {
  try {
    auto j = nlohmann::ordered_json::array();
    // Starting from an explicit array makes an empty list "[]" and not "null".
    for (const auto& x : items) j.push_back(x);
    return ::tools::db::Value(j.dump());
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(marshal_failed));
  }
}

template <class T>
Status decode_list(const ::tools::db::Value& v, std::vector<T>& out, const char* unmarshal_failed) {
  // A view into v, so nothing is copied before parsing.
  std::string_view text;
  if (const auto* b = v.get_if<::tools::db::Bytes>()) text = b->data;
  else if (const auto* s = v.get_if<std::string>()) text = *s;
  else return pf::fail("DatasetSegment.Scan(): unexpected data type");
  try {
    auto j = nlohmann::json::parse(text);
    // A JSON null gives an empty list. The new vector is complete before it is assigned, so a
    // failed conversion leaves out unchanged.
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
