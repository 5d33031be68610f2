#pragma once
// Swagger 2.0 descriptions of the records a service binds and answers, taken from their member lists, so
// the document cannot drift from what the handlers read and write:
//
//   Json body = BodySchema(*schema_of<RequestCreate>());         // fields(): the JSON keys
//   Json query = Parameters(*schema_of<RequestListParams>(), "query");   // fields(): the form keys
//   Json row = AnswerSchema<models::Group>();                     // visit(): the listed keys
//
// A request member is required when its binding starts with "required"; a member hidden from JSON
// ("-") or without a key for the place asked for is left out. Answer members keep the visit() order;
// a leaf member is described by the JSON kind its default value is written as (a time as a string).

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/rest-service/record.hpp"

namespace tools::swagger {

using Json = nlohmann::ordered_json;

// The schema of a request record's JSON body.
Json BodySchema(const rest_service::RecordSchema& s);
// Parameter objects of a request record, in ("query", "formData" or "path"): form keys for the first two,
// uri keys for the last.
Json Parameters(const rest_service::RecordSchema& s, std::string_view in);
// The schema of a leaf JSON value of this kind ("string" for a string value, and so on).
Json KindSchema(const nlohmann::ordered_json& sample);

namespace detail {

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class X>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};
template <json::Keys K>
struct SchemaVisitor;

template <json::Keys K, class M>
Json type_schema(std::set<std::type_index>& open);

template <json::Keys K>
struct SchemaVisitor {
  std::set<std::type_index>& open;
  Json properties = Json::object();
  template <class M>
  void operator()(const char* key, M&, unsigned = 0) {
    std::string name = K == json::Keys::kSnakeCase ? json::snake_case(key) : std::string(key);
    properties[name] = type_schema<K, M>(open);
  }
  template <class M>
  void operator()(const std::string& key, M& m, unsigned flags = 0) {
    (*this)(key.c_str(), m, flags);
  }
};

template <json::Keys K, class M>
Json type_schema(std::set<std::type_index>& open) {
  if constexpr (is_optional<M>::value) {
    Json s = type_schema<K, typename M::value_type>(open);
    s["x-nullable"] = true;
    return s;
  } else if constexpr (is_vector<M>::value) {
    return Json{{"type", "array"}, {"items", type_schema<K, typename M::value_type>(open)}};
  } else if constexpr (nlohmann::detail::is_basic_json<M>::value) {
    return Json::object();  // any JSON
  } else if constexpr (std::is_same_v<M, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<M>) {
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<M>) {
    return Json{{"type", "number"}};
  } else if constexpr (std::is_convertible_v<M, std::string_view>) {
    return Json{{"type", "string"}};
  } else if constexpr (requires(M & m, SchemaVisitor<K> & v) { m.visit(v); }) {
    // a record that holds itself (a tree) is described once, then as a plain object
    if (!open.insert(typeid(M)).second) return Json{{"type", "object"}};
    SchemaVisitor<K> v{open};
    M m{};
    m.visit(v);
    open.erase(typeid(M));
    return Json{{"type", "object"}, {"properties", std::move(v.properties)}};
  } else if constexpr (std::is_default_constructible_v<M> && requires(const M& m) { nlohmann::ordered_json(m); }) {
    return KindSchema(nlohmann::ordered_json(M{}));
  } else {
    return Json::object();
  }
}

}  // namespace detail

// The schema of an answer record from its visit() list; keys as listed or in snake case (write_as).
template <class T, json::Keys K = json::Keys::kAsListed>
Json AnswerSchema() {
  std::set<std::type_index> open;
  return detail::type_schema<K, T>(open);
}

}  // namespace tools::swagger
