/*
 * Compares the generated schemas with complete expected documents, for a request record read as
 * body and as query, and for an answer record that contains itself. Both sides are ordered JSON,
 * whose objects compare member by member in sequence, so a change in the order of keys fails these
 * tests too.
 */
#include "common/backend/tools/swagger/schema.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tools::swagger {
namespace {

using rest_service::field;

struct Address {
  std::string city;
  static auto fields() { return std::make_tuple(field("City", &Address::city, {.json = "city", .form = "city"})); }
};

// The fields cover one case each: a tag with an option after the comma, a member hidden from JSON,
// an optional number, a required list and an optional nested record.
struct Request {
  std::string name, secret;
  std::optional<std::int64_t> age;
  std::vector<std::uint64_t> ids;
  std::optional<Address> address;
  static auto fields() {
    return std::make_tuple(
        field("Name", &Request::name, {.json = "name,omitempty", .form = "name", .binding = "required,min=2"}),
        field("Secret", &Request::secret, {.json = "-"}), field("Age", &Request::age, {.json = "age", .form = "age"}),
        field("Ids", &Request::ids, {.json = "ids", .form = "ids", .binding = "required"}),
        field("Address", &Request::address, {.json = "address"}));
  }
};

// A tree: the record holds a list of itself.
struct Node {
  std::string DisplayName;
  std::optional<double> Weight;
  bool Leaf = false;
  std::vector<Node> Children;
  template <class V>
  void visit(V& v) {
    v("DisplayName", DisplayName);
    // The schema visitor ignores the omit flag, so weight stays among the properties and is marked
    // nullable because of its optional type.
    v("Weight", Weight, json::kOmitEmpty);
    v("Leaf", Leaf);
    // Node is still open when its own list is reached, so the recursion stops and the elements
    // become a plain object.
    v("Children", Children);
  }
};

TEST(SwaggerSchema, RequestRecordsByPlace) {
  auto body = BodySchema(*rest_service::schema_of<Request>());
  EXPECT_EQ(body, Json::parse(R"({"type": "object", "properties": {
      "name": {"type": "string"}, "age": {"type": "integer", "x-nullable": true},
      "ids": {"type": "array", "items": {"type": "integer", "minimum": 0}},
      "address": {"type": "object", "properties": {"city": {"type": "string"}}, "x-nullable": true}},
    "required": ["name", "ids"]})"));
  // a member without a form key is read under its own name, as the binder does
  auto query = Parameters(*rest_service::schema_of<Request>(), "query");
  // The address gives no entry of its own: its city is lifted into the list. The age loses the
  // x-nullable mark it has in the body.
  EXPECT_EQ(query, Json::parse(R"([
      {"name": "name", "in": "query", "required": true, "type": "string"},
      {"name": "Secret", "in": "query", "required": false, "type": "string"},
      {"name": "age", "in": "query", "required": false, "type": "integer"},
      {"name": "ids", "in": "query", "required": true, "type": "array",
       "items": {"type": "integer", "minimum": 0}, "collectionFormat": "multi"},
      {"name": "city", "in": "query", "required": false, "type": "string"}])"));
}

TEST(SwaggerSchema, AnswerRecordsByTheirVisitList) {
  auto tree = AnswerSchema<Node, json::Keys::kSnakeCase>();
  EXPECT_EQ(tree, Json::parse(R"({"type": "object", "properties": {
      "display_name": {"type": "string"}, "weight": {"type": "number", "x-nullable": true},
      "leaf": {"type": "boolean"}, "children": {"type": "array", "items": {"type": "object"}}}})"));
}

}  // namespace
}  // namespace tools::swagger
