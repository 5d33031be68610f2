#include "common/backend/cache-connector/common/value.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cache_connector::common {

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

ValueList Value::elements() const {
  ValueList out;
  if (auto* t = get_if<TextList>()) {
    out.reserve(t->size());
    for (auto& s : *t) out.emplace_back(s);
  } else if (auto* d = get_if<DatetimeList>()) {
    out.reserve(d->size());
    for (auto& s : *d) out.emplace_back(s);
  } else if (auto* l = get_if<ValueList>()) {
    out = *l;
  }
  return out;
}

std::size_t Value::list_size() const {
  if (auto* t = get_if<TextList>()) return t->size();
  if (auto* d = get_if<DatetimeList>()) return d->size();
  if (auto* l = get_if<ValueList>()) return l->size();
  return 0;
}

std::string Value::text() const {
  switch (kind()) {
    case Kind::Null: return {};
    case Kind::Bool: return get<bool>() ? "true" : "false";
    case Kind::Int: return std::to_string(get<std::int64_t>());
    case Kind::Float: return format_double(get<double>());
    case Kind::Text: return get<std::string>();
    case Kind::Date: return get<Date>().text;
    case Kind::Datetime: return get<Datetime>().text;
    case Kind::Time: {
      const auto& t = get<TimeValue>();
      return fmt::format("{}.{:09d}", t.seconds, t.nanos);
    }
    case Kind::TextList:
    case Kind::DatetimeList:
    case Kind::List: {
      std::string s;
      for (auto& e : elements()) {
        if (!s.empty()) s += ',';
        s += e.text();
      }
      return s;
    }
  }
  return {};
}

std::string Value::debug_string() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Text: return fmt::format("\"{}\"", get<std::string>());
    case Kind::Date: return fmt::format("Date({})", get<Date>().text);
    case Kind::Datetime: return fmt::format("Datetime({})", get<Datetime>().text);
    case Kind::Time: return fmt::format("Time({})", text());
    case Kind::TextList:
    case Kind::DatetimeList:
    case Kind::List: {
      std::string s = kind() == Kind::TextList ? "texts[" : kind() == Kind::DatetimeList ? "datetimes[" : "[";
      bool first = true;
      for (auto& e : elements()) {
        if (!first) s += ", ";
        first = false;
        s += e.debug_string();
      }
      return s + "]";
    }
    default: return text();
  }
}

Value value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value{};
    case nlohmann::json::value_t::boolean: return Value{j.get<bool>()};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value{j.get<double>()};
    case nlohmann::json::value_t::string: return Value{j.get<std::string>()};
    case nlohmann::json::value_t::array: {
      ValueList l;
      l.reserve(j.size());
      for (auto& e : j) l.push_back(value_from_json(e));
      return Value{std::move(l)};
    }
    default:
      throw nlohmann::json::type_error::create(302, "filter value must be null, boolean, number, text or list", &j);
  }
}

nlohmann::json value_to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.get<bool>();
    case Value::Kind::Int: return v.get<std::int64_t>();
    case Value::Kind::Float: return v.get<double>();
    case Value::Kind::TextList:
    case Value::Kind::DatetimeList:
    case Value::Kind::List: {
      auto a = nlohmann::json::array();
      for (auto& e : v.elements()) a.push_back(value_to_json(e));
      return a;
    }
    default: return v.text();
  }
}

RowMap RowTable::take_row(std::size_t r) {
  RowMap out;
  const std::size_t n = columns.size();
  for (std::size_t c = 0; c < n; ++c) {
    Value& v = cells[r * n + c];
    if (!v.is_null()) out.emplace_hint(out.end(), columns[c], std::move(v));
  }
  return out;
}

RowTable RowTable::from_rows(const std::vector<RowMap>& rows) {
  RowTable t;
  std::set<std::string_view> names;
  for (const auto& r : rows)
    for (const auto& [k, _] : r) names.insert(k);
  t.columns.assign(names.begin(), names.end());
  const std::size_t n = t.columns.size();
  t.cells.resize(rows.size() * n);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::size_t c = 0;
    for (const auto& [k, v] : rows[i]) {
      while (t.columns[c] < k) ++c;
      t.cells[i * n + c] = v;
    }
  }
  return t;
}

}  // namespace cache_connector::common
