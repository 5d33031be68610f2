// The widget routes through the dashboard's router: role and entity checks, layer visibility, updates
// member by member, deletes, datasets and information, share-link visitors and the request rules.
#include "dashboard/backend/api/http/client-api/widget/widget.hpp"

#include <gtest/gtest.h>

#include "dashboard/backend/api/http/client-api/widget/testing_widgets.hpp"

namespace dashboard::api::http::client_api::widget {
namespace {

using testing::Reply;
using testing::WidgetApi;

// The plain refusal, with an empty message. Tests compare the whole body with it, so a route that
// starts to add a message or another member fails them.
const nlohmann::json kForbidden = {{"code", "forbidden"}, {"httpCode", 403}, {"title", "Forbidden"}, {"message", ""}};
nlohmann::json forbidden(const std::string& m) {
  auto j = kForbidden;
  j["message"] = m;
  return j;
}
// Answers of this kind also carry an "error" member, so they go through answer_of before they are
// compared with this value.
const nlohmann::json kBadTypes = {{"code", "bad request"},
                                  {"httpCode", 400},
                                  {"title", "Bad request"},
                                  {"message", "received unexpected data types"}};

// The field is named as the request names it, and the condition is the rule's parameter. A limit
// of 0 gives errors = {"limit": {"key": "gte", "condition": "1"}}; a rule without a parameter,
// such as required, leaves the condition empty.
nlohmann::json validation(const std::string& field, const std::string& key, const std::string& condition = "") {
  return {{"code", "validation error"},
          {"httpCode", 400},
          {"title", "Validation request error"},
          {"message", "validation error"},
          {"errors", {{field, {{"key", key}, {"condition", condition}}}}}};
}

// One option on dataset ds naming the columns in a block, a sort and a top-level filter.
nlohmann::json option(std::uint64_t ds, std::vector<std::uint64_t> block, std::vector<std::uint64_t> sort = {},
                      std::vector<std::uint64_t> filters = {}) {
  // Starting from an explicit array makes an empty block read as [] and not as null.
  nlohmann::json cols = nlohmann::json::array();
  for (auto c : block) cols.push_back({{"column_id", c}, {"agg_fn", ""}, {"action", ""}});
  nlohmann::json o = {
      {"dataset_id", ds}, {"method", "aggregate"}, {"blocks", {{{"key", "x"}, {"agg_fn", ""}, {"columns", cols}}}}};
  // Without sort columns the key is left out altogether, so callers also cover options that have
  // no such member.
  if (!sort.empty()) {
    o["sort"] = nlohmann::json::array();
    for (auto c : sort) o["sort"].push_back({{"column_id", c}, {"direction", "ASC"}, {"agg_fn", ""}});
  }
  // The group filter is added only beside plain filters. Its child names column 77, which lets
  // tests see that nested columns are neither indexed nor stripped: option(10, {5, 6}, {6}, {7})
  // is indexed as 5, 6 and 7.
  if (!filters.empty()) {
    o["filters"] = nlohmann::json::array();
    for (auto c : filters) o["filters"].push_back({{"column_id", c}, {"action", "eq"}, {"value", 1}});
    // A group filter names no column of its own.
    o["filters"].push_back({{"logical", "AND"}, {"child", {{{"column_id", 77}, {"action", "eq"}}}}});
  }
  return o;
}

// An error answer without the source error's text (its wording belongs to the JSON library).
nlohmann::json answer_of(nlohmann::json body) {
  // Erasing by key throws on a JSON value that is neither object nor null, so other bodies pass
  // through unchanged and fail in the comparison instead.
  if (body.is_object()) body.erase("error");
  return body;
}

// Digits need no quoting, so the same text goes into SQL, paths and query strings.
std::string q(std::uint64_t v) { return std::to_string(v); }

TEST_F(WidgetApi, CreateChecksRolesComponentsAndDatasets) {
  // The blanks around the name are trimmed by the request rules before the name is stored. User 8
  // and the unknown user 500 travel in one list, to show that an unknown user is dropped without
  // refusing the request.
  auto r = call("POST", "/widget", "ann",
                {{"name", "  Sales  "},
                 {"component_id", default_component},
                 {"view_options", {{"color", "red"}}},
                 {"data_options", {option(10, {5, 6}, {6}, {7})}},
                 {"users", {{{"id", 8}, {"access_right", 2}}, {{"id", 500}, {"access_right", 1}}}},
                 {"groups", {{{"id", 2}, {"access_right", 1}}}}});
  // A failed create has no id in its body, so the test stops here before reading one.
  ASSERT_EQ(r.status, 200) << r.text;
  auto id = r.body["id"].get<std::uint64_t>();
  EXPECT_TRUE(r.body["create_date"].is_string());
  EXPECT_EQ(store.text("SELECT name FROM widget WHERE id = " + q(id)), "Sales");
  // The caller becomes the owner: ann is user 7.
  EXPECT_EQ(store.scalar("SELECT owner_id FROM owners WHERE entity_type = 'widget' AND entity_id = " + q(id)), 7);
  // The manager does not know user 500: only user 8's row is kept.
  EXPECT_EQ(
      store.text("SELECT string_agg(user_id || ':' || access_right, ',') FROM users_rights WHERE entity_id = " + q(id)),
      "8:2");
  // Columns 5 and 6 come from the block, 6 again from the sort and 7 from the filter. Column 6
  // still has one index row, and 77 from the group filter has none.
  EXPECT_EQ(store.text("SELECT string_agg(dataset_id || ':' || column_id, ',' ORDER BY column_id) FROM widget_column "
                       "WHERE widget_id = " +
                       q(id)),
            "10:5,10:6,10:7");
  auto records = audit->taken();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "WidgetCreate");
  // The audit parameters are an ordered list of name and value pairs, and the numeric id is
  // written as a string.
  EXPECT_EQ(records[0]["params"],
            nlohmann::json::parse(R"([{"Name":"id","Value":")" + q(id) + R"("},{"Name":"name","Value":"Sales"}])"));

  // A widget without columns has no index rows.
  auto plain =
      create({{"name", "plain"}, {"data_options", {{{"dataset_id", 10}, {"method", "m"}, {"blocks", nullptr}}}}});
  // A null "blocks" member is accepted and counts as no columns.
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget_column WHERE widget_id = " + q(plain)), 0);
  // Drops the records of the successful creates, so that the check after the loop sees what the
  // refused ones left.
  audit->taken();

  struct Case {
    const char* what;
    const char* who;
    nlohmann::json body;
    int status;
    nlohmann::json answer;
  } cases[] = {
      {"widgets view only",
       "bob",
       {{"name", "x"}, {"component_id", default_component}},
       403,
       forbidden("not enough role rights")},
      {"another's component", "ann", {{"name", "x"}, {"component_id", other_component}}, 403, kForbidden},
      {"dataset the writer may not read",
       "ann",
       {{"name", "x"}, {"component_id", default_component}, {"data_options", {option(10, {1}), option(99, {2})}}},
       403,
       forbidden("no access to dataset")},
      {"blank name",
       "ann",
       {{"name", "   "}, {"component_id", default_component}},
       400,
       validation("name", "required")},
      {"no component", "ann", {{"name", "x"}}, 400, validation("component_id", "required")},
      {"options of the wrong form",
       "ann",
       {{"name", "x"}, {"component_id", default_component}, {"data_options", 5}},
       400,
       kBadTypes},
  };
  // Taken after the two successful creates: each case below must be refused without leaving a row,
  // even where one of its two datasets is readable.
  auto before = store.scalar("SELECT count(*) FROM widget");
  for (const auto& c : cases) {
    auto a = call("POST", "/widget", c.who, c.body);
    // The blank name fails as "required" because trimming comes first and leaves an empty string.
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    if (!c.answer.is_null()) {
      EXPECT_EQ(answer_of(a.body), c.answer) << c.what;
    }
    if (c.status == 400) {
      EXPECT_EQ(a.body["httpCode"], 400) << c.what;
    }
  }
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget"), before);
  EXPECT_TRUE(audit->taken().empty());
  // The manager was asked about dataset 99 (10 is read for ann too), never about 10 twice.
  auto checks = module_api.taken_checks();
  // One case names dataset 99, and it leads to exactly one question to the manager.
  EXPECT_EQ(std::count(checks.begin(), checks.end(), 99), 1);
}

TEST_F(WidgetApi, ReadThroughLayersAndLists) {
  auto placed = create({{"name", "placed"}});
  auto own = create({{"name", "own"}});
  auto unknown_owner = create({{"name", "orphan"}});
  // The owner is kept both in the widget row and in the owners table, so both are moved to user
  // 66. The manager does not know that user, and ann loses the widget from her list.
  store.exec("UPDATE widget SET owner_id = 66 WHERE id = " + q(unknown_owner));
  store.exec("UPDATE owners SET owner_id = 66 WHERE entity_type = 'widget' AND entity_id = " + q(unknown_owner));
  place(placed);

  // Ann's read: rights rows with details, owner, level and component.
  auto r = call("GET", "/widget/" + q(placed), "ann");
  ASSERT_EQ(r.status, 200) << r.text;
  // The owner reads at level 3, the full level.
  EXPECT_EQ(r.body["row"]["access_right"], 3);
  EXPECT_EQ(r.body["row"]["owner"]["username"], "u7");
  EXPECT_EQ(r.body["component"]["id"], default_component);

  struct Case {
    const char* what;
    std::string path;
    const char* who;
    int status;
  } reads[] = {
      {"project reader through the layer", "/widget/" + q(placed) + "?layer_id=" + q(layer), "carl", 200},
      {"project reader without the layer", "/widget/" + q(placed), "carl", 403},
      {"layer that does not place it", "/widget/" + q(own) + "?layer_id=" + q(layer), "carl", 403},
      {"no rights at all", "/widget/" + q(placed) + "?layer_id=" + q(layer), "dave", 403},
      {"missing widget, ordinary caller", "/widget/999999", "ann", 403},
      {"missing widget, super user", "/widget/999999", "super", 404},
      {"id 0", "/widget/0", "ann", 400},
      {"info through the layer", "/widget/" + q(placed) + "/info?layer_id=" + q(layer), "carl", 200},
      {"info without a role", "/widget/" + q(placed) + "/info", "dave", 403},
  };
  // An ordinary caller gets the same 403 for a missing widget as for a refused one; the super user
  // gets the 404. A layer helps carl only if it is named in the query and really places the
  // widget, and it does not help dave, who has no rights on the project.
  for (const auto& c : reads) {
    auto a = call("GET", c.path, c.who);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
  }
  // Reading through a layer gives no level on the widget itself, hence 0 for carl.
  EXPECT_EQ(call("GET", "/widget/" + q(placed) + "?layer_id=" + q(layer), "carl").body["row"]["access_right"], 0);

  // Names are gathered in a set, so row order is not compared here. The total equals the set's
  // size only while names are distinct and all rows fit in the default page of 30. EXPECT is used
  // because ASSERT returns void and cannot stand in a lambda that returns a value.
  auto names = [&](const std::string& query, const char* who) {
    auto a = call("GET", "/widget" + query, who);
    EXPECT_EQ(a.status, 200) << query << ": " << a.text;
    std::set<std::string> out;
    for (const auto& row : a.body["rows"]) out.insert(row["name"].get<std::string>());
    EXPECT_EQ(a.body["total"], out.size()) << query;
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(names("?layer_id=" + q(layer), "carl"), S({"placed"}));
  // A caller without rights on the layer gets 200 with an empty list, not a refusal.
  EXPECT_EQ(names("?layer_id=" + q(layer), "dave"), S());
  EXPECT_EQ(names("?layer_id=" + q(layer), "super"), S({"placed"}));
  EXPECT_EQ(names("", "super"), S({"placed", "own", "orphan"}));
  EXPECT_EQ(names("", "ann"), S({"placed", "own"}));
  // The name filter matches part of the name and ignores case: "PLA" finds "placed".
  EXPECT_EQ(names("?name=PLA", "ann"), S({"placed"}));
  // Layer 0 is valid and counts as no layer, so carl is back to his own widgets, of which he has
  // none.
  EXPECT_EQ(names("?layer_id=0", "carl"), S());

  // By name the order is orphan, own, placed; skipping one and taking one leaves "own". The total
  // still counts all three.
  auto page = call("GET", "/widget?order_by=name&order_direction=ASC&limit=1&offset=1", "super");
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.body["total"], 3);
  ASSERT_EQ(page.body["rows"].size(), 1u);
  EXPECT_EQ(page.body["rows"][0]["name"], "own");
  // List rows carry no rights rows. The owners stand once in the top-level "users" object, keyed
  // by user id as text, and the components likewise.
  EXPECT_TRUE(page.body["rows"][0]["users"].is_null());
  EXPECT_EQ(page.body["users"]["7"]["username"], "u7");
  EXPECT_EQ(page.body["components"][q(default_component)]["name"], "default");

  struct Bad {
    const char* query;
    nlohmann::json answer;
  } bad[] = {
      {"?limit=0", validation("limit", "gte", "1")},
      {"?limit=251", validation("limit", "lte", "250")},
      {"?offset=-1", validation("offset", "gte", "0")},
      {"?order_by=owner_id", validation("order_by", "oneof", "name description create_date update_date")},
      {"?order_direction=asc", validation("order_direction", "oneof", "ASC DESC")},
      {"?limit=x", nullptr},
  };
  // 0 and 251 lie just outside the allowed 1 to 250, and the direction is case-sensitive. A limit
  // that is no number is checked by status alone, which the null answer marks.
  for (const auto& b : bad) {
    auto a = call("GET", std::string("/widget") + b.query, "ann");
    EXPECT_EQ(a.status, 400) << b.query;
    if (!b.answer.is_null()) {
      EXPECT_EQ(a.body, b.answer) << b.query;
    }
  }
  // Zero counts as a missing value, so the first rule, required, answers before gt=0 is reached.
  EXPECT_EQ(call("GET", "/widget/0", "ann").body, validation("id", "required"));

  // Information: an owner the manager no longer knows, no data options.
  auto info = call("GET", "/widget/" + q(unknown_owner) + "/info", "super");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_TRUE(info.body["owner"].is_null());
  // Without data options the datasets are an empty array, not null.
  EXPECT_EQ(info.body["datasets"], nlohmann::json::array());
  EXPECT_EQ(info.body["name"], "orphan");
}

TEST_F(WidgetApi, DatasetsOfAWidget) {
  // Bob is user 8, so this rights row lets him read the widget at level 1.
  auto id = create({{"name", "d"}, {"data_options", {option(10, {1})}}, {"users", {{{"id", 8}, {"access_right", 1}}}}});
  // Creating the widget may have asked the manager about dataset 10. Those questions are dropped
  // so that the first case starts from zero.
  module_api.taken_checks();
  struct Case {
    const char* what;
    std::uint64_t dataset;
    const char* who;
    int status;
    bool asked;
  } cases[] = {
      {"its own dataset", 10, "bob", 200, false},
      {"another dataset the manager refuses", 11, "bob", 403, true},
      {"another dataset the manager grants", 11, "ann", 200, true},
      {"a caller without a role", 10, "carl", 403, false},
  };
  // A dataset named in the widget's data options is served to whoever may read the widget, without
  // asking the manager. For dataset 11 the caller's own access decides, so bob is refused and ann
  // is served. Carl is refused on the widget before a question arises.
  for (const auto& c : cases) {
    auto a = call("GET", "/widget/" + q(id) + "/dataset/" + q(c.dataset), c.who);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    // Taking the questions on each pass also empties the list for the next case.
    EXPECT_EQ(module_api.taken_checks().size(), c.asked ? 1u : 0u) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(a.body["name"], "ds" + q(c.dataset)) << c.what;
    }
    // The dataset message belongs to refusals by the manager; carl's refusal comes earlier, so its
    // body is not compared.
    if (c.status == 403 && c.asked) {
      EXPECT_EQ(a.body, forbidden("no access to dataset")) << c.what;
    }
  }
  auto info = call("GET", "/widget/" + q(id) + "/info", "ann");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body["datasets"][0]["id"], 10);
  EXPECT_EQ(info.body["owner"]["id"], 7);
}

TEST_F(WidgetApi, UpdatesMemberByMember) {
  auto id = create({{"name", "w"},
                    {"description", "desc"},
                    {"data_options", {option(10, {1, 2})}},
                    {"users", {{{"id", 8}, {"access_right", 2}}}},
                    {"groups", {{{"id", 2}, {"access_right", 1}}}}});
  // This widget is the target of the case that puts a foreign id into the body.
  auto other = create({{"name", "other"}});
  auto field = [&](const std::string& col, std::uint64_t w) {
    return store.text("SELECT " + col + " FROM widget WHERE id = " + q(w));
  };
  // Gives both rights tables as one text, users before the bar and groups after it: "8:2|2:1" is
  // user 8 at level 2 and group 2 at level 1. The coalesce is needed because string_agg over no
  // rows yields NULL.
  auto rights = [&] {
    return store.text(
               "SELECT coalesce(string_agg(user_id || ':' || access_right, ',' ORDER BY user_id), '') FROM "
               "users_rights WHERE entity_type = 'widget' AND entity_id = " +
               q(id)) +
           "|" +
           store.text(
               "SELECT coalesce(string_agg(group_id || ':' || access_right, ','), '') FROM groups_rights WHERE "
               "entity_type = 'widget' AND entity_id = " +
               q(id));
  };
  ASSERT_EQ(rights(), "8:2|2:1");
  audit->taken();

  struct Case {
    const char* what;
    const char* who;
    nlohmann::json body;
    int status;
    nlohmann::json answer;  // null: not compared
  } cases[] = {
      {"level 2 changes content, never rights",
       "bob",
       {{"name", "by bob"}, {"users", nlohmann::json::array()}},
       200,
       nullptr},
      {"a null name leaves the name", "bob", {{"name", nullptr}, {"description", "d2"}}, 200, nullptr},
      {"another widget's id changes nothing there", "ann", {{"id", other}, {"name", " spaced "}}, 200, nullptr},
      {"a number as name", "ann", {{"name", 5}}, 400, kBadTypes},
      {"a blank name", "ann", {{"name", "   "}}, 400, validation("name", "min", "1")},
      {"options of the wrong form", "ann", {{"data_options", {{"x", 1}}}}, 400, kBadTypes},
      {"no role for changes", "carl", {{"name", "c"}}, 403, forbidden("not enough role rights")},
      {"no edit level", "dave", {{"name", "c"}}, 403, forbidden("not enough role rights")},
      {"another's component", "ann", {{"component_id", other_component}}, 403, forbidden("no access to component")},
      {"a dataset the writer may not read",
       "bob",
       {{"data_options", {option(11, {3})}}},
       403,
       forbidden("no access to dataset")},
  };
  // The cases run in order on one widget, and their effects add up. Bob sets the name "by bob",
  // the null name leaves it and sets the description "d2", then ann sets " spaced ". The refused
  // cases that follow must change nothing, which the checks after the loop rely on.
  for (const auto& c : cases) {
    auto a = call("PATCH", "/widget/" + q(id), c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    if (!c.answer.is_null()) {
      EXPECT_EQ(answer_of(a.body), c.answer) << c.what;
    }
    // A successful edit answers with no body at all, not with an empty JSON object.
    if (c.status == 200) {
      EXPECT_EQ(a.text, "") << c.what;
    }
  }
  // Values are stored as sent (untrimmed); the other widget kept its name; rights stayed as they were.
  EXPECT_EQ(field("name", id), " spaced ");
  // The description comes from the second case and has survived ann's later edit, which did not
  // name it.
  EXPECT_EQ(field("description", id), "d2");
  EXPECT_EQ(field("name", other), "other");
  // Bob sent an empty user list at level 2; it was ignored without an error.
  EXPECT_EQ(rights(), "8:2|2:1");
  // The body is valid JSON but not an object, so it has no members to apply.
  EXPECT_EQ(raw("PATCH", "/widget/" + q(id), "ann", "[1]").status, 400);

  // An empty body rewrites the stored values, rebuilds the index and clears the component mark.
  store.exec("UPDATE widget SET component_changed = true WHERE id = " + q(id));
  // The mark is set and the index emptied by hand, so that the empty edit has something to
  // restore.
  store.exec("DELETE FROM widget_column WHERE widget_id = " + q(id));
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", nlohmann::json::object()).status, 200);
  EXPECT_EQ(field("component_changed", id), "false");
  // Columns 1 and 2 of the stored data options, which the edit did not send, are indexed again.
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget_column WHERE widget_id = " + q(id)), 2);

  // Full level: without users and groups the stored rows stay; with users they are replaced (filtered).
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", {{"name", "n"}}).status, 200);
  EXPECT_EQ(rights(), "8:2|2:1");
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann",
                 {{"users", {{{"id", 9}, {"access_right", 1}}, {{"id", 501}, {"access_right", 2}}}}})
                .status,
            200);
  // User 8 is gone, 9 is stored and the unknown 501 is dropped. The groups stay because the body
  // had no "groups" member: each list is replaced on its own.
  EXPECT_EQ(rights(), "9:1|2:1");

  // A dataset the stored widget already names needs no new answer of the manager.
  module_api.taken_checks();
  // The new options name another column, 9, but the same dataset 10. Access is asked for by
  // dataset, not by column.
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", {{"data_options", {option(10, {9})}}}).status, 200);
  EXPECT_TRUE(module_api.taken_checks().empty());

  // Data options the writer may read replace the index; a null component clears it without a check.
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", {{"data_options", {option(11, {4}, {}, {5})}}}).status, 200);
  EXPECT_EQ(store.text("SELECT string_agg(dataset_id || ':' || column_id, ',' ORDER BY column_id) FROM widget_column "
                       "WHERE widget_id = " +
                       q(id)),
            "11:4,11:5");
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", {{"component_id", nullptr}}).status, 200);
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget WHERE component_id IS NULL AND id = " + q(id)), 1);
  ASSERT_EQ(call("PATCH", "/widget/" + q(id), "ann", {{"component_id", default_component}}).status, 200);

  auto records = audit->taken();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["name"], "WidgetEdit");
  // The last edit sent only a component, yet its record carries "n", the name stored by an earlier
  // edit.
  EXPECT_EQ(records.back()["params"][1]["Value"], "n");
}

TEST_F(WidgetApi, Deletes) {
  // Bob gets level 2 on this widget and nothing on the second one, which the mixed request below
  // depends on.
  auto a = create({{"name", "a"}, {"users", {{{"id", 8}, {"access_right", 2}}}}});
  auto b = create({{"name", "b"}});
  place(a);
  audit->taken();
  struct Case {
    const char* what;
    std::string query;
    const char* who;
    int status;
  } cases[] = {
      {"no ids", "", "ann", 400},
      {"a missing id, ordinary caller", "?ids=" + q(a) + "&ids=999999", "ann", 403},
      {"edit level on one of two", "?ids=" + q(a) + "&ids=" + q(b), "bob", 403},
      {"no role", "?ids=" + q(a), "carl", 403},
  };
  // One id that the caller may not delete refuses the whole request; the widgets named beside it
  // must stay, as the count of 2 below confirms.
  for (const auto& c : cases) EXPECT_EQ(call("DELETE", "/widget" + c.query, c.who).status, c.status) << c.what;
  EXPECT_EQ(call("DELETE", "/widget", "ann").body, validation("ids", "required"));
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget"), 2);
  EXPECT_TRUE(audit->taken().empty());

  // For the super user a missing id is no error: it is skipped and the other one is deleted.
  auto gone = call("DELETE", "/widget?ids=" + q(a) + "&ids=999999", "super");
  EXPECT_EQ(gone.status, 200) << gone.text;
  EXPECT_EQ(gone.text, "");
  // Each text ends in the column that holds the widget id, so adding " = " and the id completes
  // the query. Together they cover the widget, its index, its place on the layer, its user rights
  // and its owner.
  for (const char* table :
       {"widget WHERE id", "widget_column WHERE widget_id", "settings_item WHERE widget_id",
        "users_rights WHERE entity_type = 'widget' AND entity_id", "owners WHERE entity_type = 'widget' AND entity_id"})
    EXPECT_EQ(store.scalar(std::string("SELECT count(*) FROM ") + table + " = " + q(a)), 0) << table;
  auto records = audit->taken();
  // Two ids were sent but one widget existed, so there is one record. It still carries the name of
  // the deleted widget.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "WidgetDelete");
  EXPECT_EQ(records[0]["params"][1]["Value"], "a");
  EXPECT_EQ(call("DELETE", "/widget?ids=" + q(b), "ann").status, 200);
}

TEST_F(WidgetApi, ShareLinkVisitors) {
  auto placed = create({{"name", "placed"}, {"data_options", {option(10, {1})}}});
  auto elsewhere = create({{"name", "elsewhere"}});
  place(placed);
  // The link's creator (ann) owns both widgets; share visitors still reach only the shared project's.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"read", "GET", "/widget/" + q(placed) + "?layer_id=" + q(layer), 200},
      {"info", "GET", "/widget/" + q(placed) + "/info?layer_id=" + q(layer), 200},
      {"dataset", "GET", "/widget/" + q(placed) + "/dataset/10", 200},
      {"list of the layer", "GET", "/widget?layer_id=" + q(layer), 200},
      {"list without a layer", "GET", "/widget", 403},
      {"list of another project's layer", "GET", "/widget?layer_id=999999", 403},
      {"a widget off the project", "GET", "/widget/" + q(elsewhere) + "?layer_id=" + q(layer), 403},
      {"dataset of a widget off the project", "GET", "/widget/" + q(elsewhere) + "/dataset/10", 403},
      {"info of a widget off the project", "GET", "/widget/" + q(elsewhere) + "/info", 403},
      {"create", "POST", "/widget", 401},
      {"edit", "PATCH", "/widget/" + q(placed), 401},
      {"delete", "DELETE", "/widget?ids=" + q(placed), 401},
  };
  // The same empty object is sent with every method. For the create it would break the rules for
  // name and component, so the 401 shows that visitors are turned away before the body is checked.
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, "share", nlohmann::json::object());
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    // A widget off the project, a list without a layer and a layer of no shared project all give
    // the same plain refusal, which does not tell them apart.
    if (c.status == 403) {
      EXPECT_EQ(a.body, kForbidden) << c.what;
    }
    if (c.status == 401) {
      // This answer has its own form, without httpCode and title. The extra parentheses are needed
      // because the preprocessor would split the braced value at its commas.
      EXPECT_EQ(a.body, (nlohmann::json{{"message", "Unauthorized"}, {"code", 0}})) << c.what;
    }
  }
  auto list = call("GET", "/widget?layer_id=" + q(layer), "share");
  // The link's creator also owns "elsewhere", but the list holds what the layer places.
  ASSERT_EQ(list.body["rows"].size(), 1u);
  EXPECT_EQ(list.body["rows"][0]["id"], placed);
}

TEST_F(WidgetApi, ColumnDeletionThroughTheMirrorCallback) {
  // Column 1 appears in the block, the sort and a filter of dataset 10, and alone in the block of
  // dataset 11, so one deletion touches every place a column can stand in.
  auto a = create({{"name", "a"},
                   {"data_options", {option(10, {1, 2}, {1}, {1}), option(11, {1})}},
                   {"users", {{{"id", 8}, {"access_right", 2}}}}});
  auto b = create({{"name", "b"}, {"data_options", {option(10, {3})}}});
  // Both widgets are marked, so that clearing the mark on one and keeping it on the other can be
  // told apart.
  store.exec("UPDATE widget SET component_changed = true");
  auto strip = uc->SynchronizerDeleteColumns();
  // The callback works inside its caller's transaction, so BEGIN, the callback and the end of the
  // transaction must share this one connection.
  auto conn = store.pool->acquire(store.uc);
  ASSERT_TRUE(conn) << conn.error().what();
  // Removes column 1 and then commits or rolls back. A failing ASSERT in here leaves the lambda
  // only, not the test.
  auto run = [&](bool commit) {
    ASSERT_TRUE((*conn)->exec(store.uc, "BEGIN"));
    auto st = strip(store.uc, **conn, 1);
    ASSERT_TRUE(st) << st.error().what();
    ASSERT_TRUE((*conn)->exec(store.uc, commit ? "COMMIT" : "ROLLBACK"));
  };
  // A rolled-back mirror transaction leaves every widget as it was.
  run(false);
  // Two rows, one for each dataset of the first widget: the three uses within dataset 10 share
  // one.
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget_column WHERE column_id = 1"), 2);
  run(true);
  // The options are stored as bytes, so they are decoded to text before parsing.
  auto options =
      nlohmann::json::parse(store.text("SELECT convert_from(data_options, 'UTF8') FROM widget WHERE id = " + q(a)));
  EXPECT_EQ(options[0]["blocks"][0]["columns"].size(), 1u);
  EXPECT_EQ(options[0]["blocks"][0]["columns"][0]["column_id"], 2);
  // With its one entry removed, the sort may be either absent or null.
  EXPECT_FALSE(options[0].contains("sort") && !options[0]["sort"].is_null());
  ASSERT_EQ(options[0]["filters"].size(), 1u);  // the group filter stays
  EXPECT_EQ(options[0]["filters"][0]["child"][0]["column_id"], 77);
  // A block that loses its last column stays, with an empty array.
  EXPECT_EQ(options[1]["blocks"][0]["columns"], nlohmann::json::array());
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget_column WHERE column_id = 1"), 0);
  // What is left is column 2 of dataset 10.
  EXPECT_EQ(store.scalar("SELECT count(*) FROM widget_column WHERE widget_id = " + q(a)), 1);
  EXPECT_EQ(store.text("SELECT component_changed FROM widget WHERE id = " + q(a)), "false");
  EXPECT_EQ(store.text("SELECT component_changed FROM widget WHERE id = " + q(b)), "true");  // did not use it
  // The callback rewrites options and index but leaves the rights rows alone.
  EXPECT_EQ(store.scalar("SELECT count(*) FROM users_rights WHERE entity_type = 'widget' AND entity_id = " + q(a)), 1);
}

}  // namespace
}  // namespace dashboard::api::http::client_api::widget
