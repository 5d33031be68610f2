/*
 * Turns the field list of a request record into Swagger JSON, either as one object schema for a
 * body or as a flat list of parameters. Both walks go through the fields in order, skip those
 * without a key for the place asked for, and take the value's type from ops_schema, which recurses
 * through optionals, lists and nested records. KindSchema works from a sample JSON value instead
 * of a field list.
 */
#include "common/backend/tools/swagger/schema.hpp"

namespace tools::swagger {

namespace {

using rest_service::Kind;
using rest_service::TypeOps;

// The comma keeps longer rule names out: "required,min=2" counts, "required_if=A" does not. The
// rule must also stand first, so "omitempty,required" does not count.
bool required(std::string_view binding) { return binding == "required" || binding.starts_with("required,"); }

// "name,omitempty" -> "name"; "-" -> "".
std::string json_key(std::string_view tag) {
  // Without a comma, find gives npos and substr keeps the whole tag. A tag such as ",omitempty"
  // becomes empty, and BodySchema then skips the field.
  tag = tag.substr(0, tag.find(','));
  return tag == "-" ? std::string() : std::string(tag);
}

Json ops_schema(const TypeOps* ops) {
  switch (ops->kind) {
    case Kind::String: return Json{{"type", "string"}};
    case Kind::Int: return Json{{"type", "integer"}};
    case Kind::Uint: return Json{{"type", "integer"}, {"minimum", 0}};
    case Kind::Float: return Json{{"type", "number"}};
    case Kind::Bool: return Json{{"type", "boolean"}};
    case Kind::Optional: {
      Json s = ops_schema(ops->inner);
      s["x-nullable"] = true;
      return s;
    }
    case Kind::List: return Json{{"type", "array"}, {"items", ops_schema(ops->inner)}};
    case Kind::Record: return BodySchema(*ops->schema());
    case Kind::File: return Json{{"type", "file"}};
    case Kind::Json:
    case Kind::Other: break;
  }
  // An empty schema accepts any value, which suits free JSON and kinds with no description of
  // their own.
  return Json::object();
}

}  // namespace

Json BodySchema(const rest_service::RecordSchema& s) {
  Json properties = Json::object();
  Json names = Json::array();
  for (const auto& f : s.fields) {
    std::string key = json_key(f.json);
    if (key.empty()) continue;
    properties[key] = ops_schema(f.ops);
    if (required(f.binding)) names.push_back(key);
  }
  Json out{{"type", "object"}, {"properties", std::move(properties)}};
  // The list is left out when empty, since the schema format wants at least one name in it.
  if (!names.empty()) out["required"] = std::move(names);
  return out;
}

Json Parameters(const rest_service::RecordSchema& s, std::string_view in) {
  const bool by_uri = in == "path";
  Json out = Json::array();
  for (const auto& f : s.fields) {
    // An optional parameter is described by its inner type; that it may be absent shows in
    // required, not in x-nullable.
    const TypeOps* ops = f.ops->kind == Kind::Optional ? f.ops->inner : f.ops;
    if (ops->kind == Kind::Record) {  // a nested record takes its members from the same values
      for (auto& p : Parameters(*ops->schema(), in)) out.push_back(std::move(p));
      continue;
    }
    const std::string& key = by_uri ? f.uri : f.form;
    if (key.empty()) continue;
    // A path parameter is part of the address, so it is required whatever its binding says.
    Json p{{"name", key}, {"in", std::string(in)}, {"required", by_uri || required(f.binding)}};
    if (ops->kind == Kind::List) {
      Json items = ops_schema(ops->inner);
      p["type"] = "array";
      p["items"] = items;
      // multi means the key is repeated, as in ids=3&ids=4.
      p["collectionFormat"] = "multi";
    } else {
      Json t = ops_schema(ops);
      // Free JSON and unknown kinds yield a schema without a type, but a parameter needs one, so
      // they are given as strings.
      p["type"] = t.contains("type") ? t["type"] : Json("string");
      if (t.contains("minimum")) p["minimum"] = t["minimum"];
    }
    out.push_back(std::move(p));
  }
  return out;
}

Json KindSchema(const nlohmann::ordered_json& sample) {
  switch (sample.type()) {
    case Json::value_t::string: return Json{{"type", "string"}};
    case Json::value_t::boolean: return Json{{"type", "boolean"}};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return Json{{"type", "integer"}};
    case Json::value_t::number_float: return Json{{"type", "number"}};
    // The items stay open because a sample array may be empty and says nothing about its elements.
    case Json::value_t::array: return Json{{"type", "array"}, {"items", Json::object()}};
    case Json::value_t::object: return Json{{"type", "object"}};
    default: return Json::object();
  }
}

}  // namespace tools::swagger
