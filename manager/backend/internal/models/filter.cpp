/*
 * Converts the two composite columns of a filter between their lists, JSON text and database
 * bytes. The to_db and from_db methods go through one pair of templates, encode and decode, which
 * reach the to_json and from_json overloads here and turn exceptions into error results. The
 * custom selection has an extra layer that maps an absent value to a database null and back.
 */
#include "manager/backend/internal/models/filter.hpp"

#include "manager/backend/internal/models/dataset.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

namespace {

template <class T>
Result<::tools::db::Value> encode(const T& v, const char* marshal_failed) {
  try {
    nlohmann::ordered_json j = v;
    // dump throws on text that is not valid UTF-8, so it has to stay inside the try.
    return ::tools::db::Value::bytes(j.dump());
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(marshal_failed));
  }
}

template <class T>
Status decode(const ::tools::db::Value& v, T& out, const char* bad_type, const char* unmarshal_failed) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  if (b == nullptr) return pf::fail(bad_type);
  try {
    // Decoding fills a temporary, so out keeps its old contents when parsing or conversion throws.
    T t;
    from_json(nlohmann::json::parse(b->data), t);
    out = std::move(t);
    return {};
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(unmarshal_failed));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FilterDatasetFilters& f) {
  // Starting from an array makes an empty list come out as [] instead of null.
  j = nlohmann::ordered_json::array();
  for (const auto& x : f.Items) j.push_back(x);
}

void from_json(const nlohmann::json& j, FilterDatasetFilters& f) {
  f.Items.clear();
  // A JSON null reads as an empty list; without this return the conversion to a vector would
  // throw.
  if (j.is_null()) return;
  f.Items = j.get<std::vector<DatasetFilter>>();
}

void to_json(nlohmann::ordered_json& j, const FilterCustomSelect& c) {
  j = nlohmann::ordered_json::array();
  for (const auto& x : c.Items) j.push_back(x);
}

void from_json(const nlohmann::json& j, FilterCustomSelect& c) {
  c.Items.clear();
  if (j.is_null()) return;
  c.Items = j.get<std::vector<CustomSelection>>();
}

Result<::tools::db::Value> FilterDatasetFilters::to_db() const {
  return encode(*this, "models FilterDatasetFilters Value Marshal failed");
}
Status FilterDatasetFilters::from_db(const ::tools::db::Value& v) {
  return decode(v, *this, "DatasetFilter.Scan(): unexpected data type",
                "models FilterDatasetFilters Scan Unmarshal failed");
}

Result<::tools::db::Value> FilterCustomSelect::to_db() const {
  return encode(*this, "models FilterCustomSelect Value Marshal failed");
}
Status FilterCustomSelect::from_db(const ::tools::db::Value& v) {
  return decode(v, *this, "CustomSelection.Scan(): unexpected data type",
                "models FilterCustomSelect Scan Unmarshal failed");
}

Result<::tools::db::Value> custom_select_to_db(const std::optional<FilterCustomSelect>& v) {
  if (!v) return ::tools::db::Value();
  return v->to_db();
}

Result<std::optional<FilterCustomSelect>> custom_select_from_db(const ::tools::db::Value& v) {
  // Null has to be caught before from_db, which accepts bytes only and would report a type error.
  if (v.is_null()) return std::optional<FilterCustomSelect>();
  FilterCustomSelect c;
  if (auto s = c.from_db(v); !s) return std::unexpected(s.error());
  return std::optional<FilterCustomSelect>(std::move(c));
}

}  // namespace manager::internal::models
