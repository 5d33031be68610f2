// The records' JSON forms, one golden text per record, and the custom-select column read back.
#include "dashboard/backend/internal/models/records.hpp"

#include <gtest/gtest.h>

namespace dashboard::internal::models {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
UTCTime at(const char* text) { return *UTCTime::parse_rfc3339(text); }

// The record converts through its JSON conversion into an ordered_json, which keeps keys in the
// order they were written. A plain nlohmann::json would sort them, and the golden texts, which
// follow the records' own field order, would no longer match. Calling dump() without an indent
// puts no spaces between tokens, so the golden texts have none either.
template <class T>
std::string json_of(const T& record) {
  nlohmann::ordered_json j = record;
  return j.dump();
}

// All records are filled first, because the case table computes each `got` text while it is being
// initialised. Fields left unset matter as much as those set: they pin down which defaults print
// as null, as an empty string or as zero.
TEST(Records, GoldenJson) {
  Project project;
  project.id = 1;
  // 09:10:54.5 at +03:00 is 06:10:54.5Z, so it must print in UTC with its fraction. The next date
  // is the same second without a fraction and must print none.
  project.create_date = at("2023-03-27T09:10:54.5+03:00");
  project.update_date = at("2023-03-27T06:10:54Z");
  project.name = "p";
  // Set only to show that it stays out: the golden text has no such key, so a serialised `search`
  // would fail the comparison.
  project.search = "hidden";
  ProjectWithRights with_rights;
  // Assigning through the base reference copies just the Project part and leaves the rights fields
  // at their defaults.
  static_cast<Project&>(with_rights) = project;
  with_rights.access_right = 3;
  // Of these values "project" and 1 do not reach the JSON. 7 comes out as "id", the nullopt as
  // "user":null and 2 as "access_right". The groups stay unset and print null.
  with_rights.users = std::vector<UsersRights>{{"project", 1, 7, std::nullopt, 2}};

  Layer layer;
  layer.id = 2;
  layer.project_id = 1;
  // An empty list that was set prints [], whereas the project's layers, never set, print null. The
  // two must stay distinguishable.
  layer.settings = std::vector<SettingsItem>{};
  SettingsItem item;
  item.id = 3;
  item.layer_id = 2;
  // The argument is JSON text, not a string value, so the golden text holds the number 5 without
  // quotes.
  item.payload = PayloadType("5");
  Widget widget;
  widget.id = 4;
  // The space after the colon is missing from the golden text: raw JSON comes out compact, not
  // byte for byte as given.
  widget.view_options = RawJSON(R"({"b": 1})");
  Component component;
  component.id = 5;
  component.config.label = {{"ru", "Карта"}};
  // An explicit empty object prints {}, while data_options beside it is left unset and prints
  // null.
  component.config.view_options = nlohmann::json::object();
  component.default_component_ref = "map";
  component.search = "hidden";

  const std::string times = R"("create_date":"2023-03-27T06:10:54.5Z","update_date":"2023-03-27T06:10:54Z")";
  // A record whose times were never set prints the first instant of year 1, not null and not an
  // empty string.
  const std::string zero_times = R"("create_date":"0001-01-01T00:00:00Z","update_date":"0001-01-01T00:00:00Z")";
  struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"project without layers: null, no search", json_of(project),
       R"({"id":1,)" + times +
           R"(,"name":"p","description":"","icon":"","theme":"","theme_id":null,"layers":null,"owner_id":null})"},
      {"project with rights: no owner key", json_of(with_rights),
       R"({"id":1,)" + times +
           R"(,"name":"p","description":"","icon":"","theme":"","theme_id":null,"layers":null,"owner_id":null,)"
           R"("users":[{"id":7,"user":null,"access_right":2}],"groups":null,"access_right":3})"},
      {"layer with loaded empty settings", json_of(layer),
       R"({"id":2,)" + zero_times + R"(,"project_id":1,"order":0,"name":"","layer_type":"","settings":[]})"},
      {"settings item: layerID and payload as sent", json_of(item),
       R"({"id":3,)" + zero_times +
           R"(,"type":"","layerID":2,"uid":"","widget_id":null,"widget":null,"svg_id":null,"payload":5,)"
           R"("gridster_settings":null})"},
      {"widget without owner: owner null", json_of(widget),
       R"({"id":4,)" + zero_times +
           R"(,"name":"","description":"","name_alignment":"","description_alignment":"","data_options":null,)"
           R"("view_options":{"b":1},"component_id":null,"component_changed":false,"owner_id":null,"owner":null,)"
           R"("users":null,"groups":null,"access_right":0})"},
      {"component: settings and system_component_ref", json_of(component),
       R"({"id":5,)" + zero_times +
           R"(,"name":"","path":"","zip_path":"","file_name":"","settings":{"label":{"ru":"Карта"},"icon":"",)"
           R"("version":"","sdk_version":"","data_options":null,"view_options":{}},"is_default_component":false,)"
           R"("system_component_ref":"map","owner_id":null})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing record by
  // its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The rights records: key parts stay out of the JSON, details as the manager gave them.
  UsersRights user_right{"widget", 4, 7, UserResponse{.id = 7, .username = "ann", .first_name = "A"}, 1};
  GroupsRights group_right{"widget", 4, 9, GroupResponse{.id = 9, .name = "g", .comment = "c"}, 2};
  Owners owner{"widget", 4, 7};
  ComponentWithRights owned;
  owned.id = 5;
  owned.config.view_options = nlohmann::json::object();
  // Here the groups are set and the users are not, the reverse of the project above. Group id 9
  // prints as "id", and the group details that were not supplied print as null.
  owned.groups = std::vector<GroupsRights>{{"component", 5, 9, std::nullopt, 3}};
  owned.owner = UserResponse{.id = 7, .username = "ann"};
  const std::string ann = R"({"id":7,"username":"ann","first_name":"A","middle_name":"","last_name":"","email":""})";
  EXPECT_EQ(json_of(user_right), R"({"id":7,"user":)" + ann + R"(,"access_right":1})");
  EXPECT_EQ(json_of(group_right), R"({"id":9,"group":{"id":9,"name":"g","comment":"c"},"access_right":2})");
  EXPECT_EQ(json_of(owner), R"({"owner_id":7})");
  // An owner record without an owner still writes its key, with null as the value.
  EXPECT_EQ(json_of(Owners{"widget", 4, std::nullopt}), R"({"owner_id":null})");
  EXPECT_EQ(
      json_of(owned),
      R"({"id":5,)" + zero_times +
          R"(,"name":"","path":"","zip_path":"","file_name":"","settings":{"label":{},"icon":"",)"
          R"("version":"","sdk_version":"","data_options":null,"view_options":{}},"is_default_component":false,)"
          R"("system_component_ref":null,"owner_id":null,"users":null,"groups":[{"id":9,"group":null,)"
          R"("access_right":3}],"access_right":0,"owner":{"id":7,"username":"ann","first_name":"","middle_name":"",)"
          R"("last_name":"","email":""}})");

  Theme theme;
  theme.name = "t";
  theme.search = "hidden";
  ViewSvg svg;
  svg.name = "s";
  svg.area_values = RawJSON(R"([{"k": "v"}])");
  svg.author = "L F M";
  EXPECT_EQ(json_of(theme), R"({"id":0,)" + zero_times +
                                R"(,"name":"t","description":"","css":"","js":"","pallets":null,"owner_id":null})");
  EXPECT_EQ(json_of(svg),
            R"({"id":0,)" + zero_times +
                R"(,"name":"s","area_values":[{"k":"v"}],"svg_path":"","owner_id":null,"author":"L F M"})");
}

// The payload goes to the database as its JSON text, an absent one as the text null.
TEST(Records, PayloadStoredAsText) {
  // The fallback "" equals neither expected text, so a value that holds no text fails here instead
  // of passing unnoticed.
  EXPECT_EQ(PayloadType("5").to_db().as_text().value_or(""), "5");
  EXPECT_EQ(PayloadType().to_db().as_text().value_or(""), "null");
}

TEST(Records, ReadBack) {
  // The key "unknown" must be ignored, and keys left out, such as "type", must not make the read
  // fail. "layerID" is the JSON name of layer_id.
  auto item =
      nlohmann::json::parse(R"({"id": 3, "layerID": 9, "payload": {"z": [1, 2]}, "unknown": 1})").get<SettingsItem>();
  EXPECT_EQ(item.layer_id, 9u);
  EXPECT_EQ(json_of(item.payload), R"({"z":[1,2]})");
  // "settings" fills the config member, and a null reference reads as an empty optional rather
  // than as an empty string.
  auto component =
      nlohmann::json::parse(R"({"settings": {"version": "1.2.0"}, "system_component_ref": null})").get<Component>();
  EXPECT_EQ(component.config.version, "1.2.0");
  EXPECT_FALSE(component.default_component_ref.has_value());
}

// The column may arrive as text or as bytes. SQL NULL and the JSON text null both succeed and
// leave no list, while [] gives a list of size 0. Text that is not JSON is refused, and so is the
// integer 5, since the column value must carry text.
TEST(Records, CustomSelectColumn) {
  struct {
    ::tools::db::Value stored;
    std::optional<std::size_t> items;  // nullopt: no list
    bool ok;
  } cases[] = {
      {::tools::db::Value("[]"), 0, true},
      {::tools::db::Value("null"), std::nullopt, true},
      {::tools::db::Value(), std::nullopt, true},
      {::tools::db::Value(::tools::db::Bytes{R"([{"key": "a", "label": "A"}])"}), 1, true},
      {::tools::db::Value("not json"), std::nullopt, false},
      {::tools::db::Value(std::int64_t{5}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    FilterCustomSelect s;
    auto st = s.from_db(c.stored);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.stored.to_text();
    // After a refused value the state of `items` is not checked; just the status counts.
    if (!c.ok) continue;
    EXPECT_EQ(s.items.has_value(), c.items.has_value()) << c.stored.to_text();
    if (c.items) {
      EXPECT_EQ(s.items->size(), *c.items);
    }
  }
}

}  // namespace
}  // namespace dashboard::internal::models
