// The project routes of the running dashboard, reached as the gateway hands requests on: the caller's token
// checked by the manager, then the route's handler.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/backend/tools/testing/eventually.hpp"
#include "dashboard/backend/cmd/modules/projects/running_dashboard.hpp"

namespace dashboard::cmd::modules {
namespace {

using projects_testing::RunningDashboard;

// The steps build on each other: item 10 is left alone, then changed, then set to null, and the
// refused calls at the end are checked against that null. Item 10 lies on layer 1 of project 1,
// while item 20 belongs to another project.
TEST_F(RunningDashboard, SettingsItemPatch) {
  const std::string path = "/api/v1/project/1/layer/settings-item/";
  // Reads the payload from the database, so that the checks on what was saved don't rest on what
  // the route answered.
  const auto stored = [&] { return sql_text("SELECT payload::text FROM settings_item WHERE id = 10"); };
  const std::string before = stored();

  // A body without a payload key means "leave it as it is", which differs from a payload of null
  // further down.
  auto kept = call("PATCH", path + "10", "ann", "{}");
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto row = nlohmann::json::parse(kept.body)["row"];
  EXPECT_EQ(row["id"], 10);
  EXPECT_EQ(row["layer"]["id"], 1);
  EXPECT_EQ(row["layer"]["project_id"], 1);
  // Indexing a non-const JSON object with an absent key yields null, so this check holds for a
  // null value and for a missing key alike. Where absence itself matters, contains() is used, as
  // for "widget" below.
  EXPECT_EQ(row["layer"]["settings"], nullptr);
  EXPECT_FALSE(row.contains("widget"));
  EXPECT_EQ(stored(), before);

  // The new payload names dataset 4 and column 5 inside dataOption, and the route has to bring the
  // settings_item_column rows in line with it.
  auto changed =
      call("PATCH", path + "10", "ann",
           R"({"payload":{"name":"T2","dataOption":{"dataset_id":4,"blocks":[{"columns":[{"column_id":5}]}]}}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(nlohmann::json::parse(changed.body)["row"]["payload"]["name"], "T2");
  // One block with one column gives the single entry "4:5". A link left over from an earlier
  // payload would show as a second entry after a comma.
  EXPECT_EQ(sql_text("SELECT string_agg(dataset_id || ':' || column_id, ',') FROM settings_item_column WHERE "
                     "settings_item_id = 10"),
            "4:5");

  // An explicit null is stored as the JSON value null, whose text is "null"; it neither counts as
  // a missing key nor gets refused.
  auto null = call("PATCH", path + "10", "ann", R"({"payload":null})");
  ASSERT_EQ(null.status, 200) << null.body;
  EXPECT_EQ(stored(), "null");

  // Each row differs in what stops the request: the item's project, its existence, the caller's
  // right, the id, the body or the token. The first three compare the whole answer, including the
  // empty title and message of the 404.
  struct {
    const char* name;
    std::string path;
    const char* token;
    const char* body;
    int status;
    nlohmann::json answer;  // null: only the status is checked
  } refused[] = {
      {"item of another project",
       path + "20",
       "ann",
       "{}",
       400,
       {{"code", "bad request"},
        {"httpCode", 400},
        {"title", "Bad request"},
        {"message", "the settings item do not belong to this project"}}},
      {"missing item",
       path + "999",
       "ann",
       "{}",
       404,
       {{"code", "not found"}, {"httpCode", 404}, {"title", ""}, {"message", ""}}},
      {"read access only",
       path + "10",
       "bob",
       "{}",
       403,
       {{"code", "forbidden"}, {"httpCode", 403}, {"title", "Forbidden"}, {"message", "not enough access rights"}}},
      {"item id 0", path + "0", "ann", "{}", 400, nullptr},
      {"not JSON", path + "10", "ann", "{", 400, nullptr},
      {"no token", path + "10", "", "{}", 401, nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = call("PATCH", c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.is_null()) {
      // With exceptions switched off, a body that isn't JSON parses to a discarded value, which
      // equals no expected answer. The check then fails and prints the body instead of throwing.
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), c.answer) << r.body;
    }
  }
  // None of the refused calls may have written anything: item 10 still holds the null from above,
  // and item 20 its own text.
  EXPECT_EQ(stored(), "null");
  EXPECT_EQ(sql_text("SELECT payload::text FROM settings_item WHERE id = 20"), R"({"text": "x"})");
}

// The list need not be exact. For [4, 4, 99, 1], layer 4 (C) gets 0, the second 4 is passed over,
// 99 matches no layer of the project, layer 1 (A) gets 1, and B, which isn't listed, follows with
// 2. Numbers start at 0 and have no gaps.
TEST_F(RunningDashboard, ReorderLayers) {
  const std::string path = "/api/v1/project/1/reorder-layers";
  // Sorts by the order column and prints it too, so a gap or a doubled number shows up as well as
  // a wrong sequence.
  const auto orders = [&] {
    return sql_text(
        "SELECT string_agg(name || ':' || \"order\", ',' ORDER BY \"order\") FROM layer WHERE project_id = 1");
  };
  auto moved = call("POST", path, "ann", "[4, 4, 99, 1]");
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto row = nlohmann::json::parse(moved.body)["row"];
  std::string answered;
  for (const auto& l : row["layers"])
    answered += l["name"].get<std::string>() + ":" + std::to_string(l["order"].get<int>()) + ",";
  EXPECT_EQ(answered, "C:0,A:1,B:2,");
  // This answer carries the layers but no rights: access_right is 0 although ann holds level 3 on
  // the project, so a client can't read the caller's level from it.
  EXPECT_EQ(row["users"], nullptr);
  EXPECT_EQ(row["groups"], nullptr);
  EXPECT_EQ(row["access_right"], 0);
  EXPECT_EQ(orders(), "C:0,A:1,B:2");

  // A JSON null is a valid body that reorders nothing, while an empty body is refused as
  // unreadable. A null message here means that only the status is checked.
  struct {
    const char* name;
    const char* token;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"null changes nothing", "ann", "null", 200, nullptr},
      {"an object instead of the array", "ann", R"({"ids":[1]})", 400, "received unexpected data types"},
      {"empty body", "ann", "", 400, "received unexpected data types"},
      {"read access only", "bob", "[1]", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", "<none>"), c.message) << r.body;
    }
  }
  // Still the order set by the first call, so neither the null list nor a refused call moved a
  // layer.
  EXPECT_EQ(orders(), "C:0,A:1,B:2");
  // ann has no right on project 2 and is stopped with 403. root passes the rights check on any
  // project, so for root a missing project shows as 404.
  auto other = call("POST", "/api/v1/project/2/reorder-layers", "ann", "[]");
  EXPECT_EQ(other.status, 403) << other.body;
  auto root = call("POST", "/api/v1/project/404/reorder-layers", "root", "[]");
  EXPECT_EQ(root.status, 404) << root.body;
}

// The manager of this test answers token checks only: details and owners are left out of the answer.
TEST_F(RunningDashboard, GetAndDelete) {
  // The look-up of user details fails here, yet the project is still answered with 200: what the
  // dashboard's own tables hold is returned, and the rest is left out.
  auto own = call("GET", "/api/v1/project/1", "ann", "");
  ASSERT_EQ(own.status, 200) << own.body;
  auto row = nlohmann::json::parse(own.body)["row"];
  EXPECT_EQ(row["name"], "P1");
  EXPECT_EQ(row["access_right"], 3);
  EXPECT_EQ(row["layers"].size(), 3u);
  // The list has one entry, user 8 at level 1. The caller's own level 3 appears only in
  // access_right, not as a row among the users.
  ASSERT_EQ(row["users"].size(), 1u);
  EXPECT_EQ(row["users"][0]["id"], 8);
  EXPECT_EQ(row["users"][0]["access_right"], 1);
  EXPECT_EQ(row["groups"], nlohmann::json::array());
  EXPECT_FALSE(row.contains("owner"));
  // The log is the error output of a separate process and may arrive after the answer, so the text
  // is polled for instead of being read once.
  EXPECT_TRUE(tools::testing::eventually([&] {
    return child_->err_text().find("project_use_case useCase Get LoadUsers/Groups/Owners failed: ") !=
           std::string::npos;
  })) << child_->err_text();
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/project/1", "bob", "").body)["row"]["access_right"], 1);

  // For ann a missing project and somebody else's project give the same 403, so the answer doesn't
  // tell which ids exist; only the super user sees 404. Id 0 parses but fails validation, while
  // "abc" isn't a number at all, hence the two different messages.
  struct {
    const char* name;
    std::string method, path;
    const char* token;
    int status;
    const char* message;
  } cases[] = {
      {"another's project", "GET", "/api/v1/project/2", "ann", 403, ""},
      {"missing project", "GET", "/api/v1/project/404", "ann", 403, ""},
      {"missing project, super user", "GET", "/api/v1/project/404", "root", 404, ""},
      {"id 0", "GET", "/api/v1/project/0", "ann", 400, "validation error"},
      {"id abc", "GET", "/api/v1/project/abc", "ann", 400, "received unexpected data types"},
      {"delete without ids", "DELETE", "/api/v1/project", "ann", 400, "validation error"},
      {"delete with a missing id", "DELETE", "/api/v1/project?ids=1&ids=404", "ann", 403, "no access rights"},
      {"delete at level 1", "DELETE", "/api/v1/project?ids=1", "bob", 403, "no access rights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.token, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", "<none>"), c.message) << r.body;
  }
  // ann may delete project 1, but together with id 404 the whole request is refused, so both
  // projects must still be there.
  EXPECT_EQ(sql_text("SELECT count(*) FROM project"), "2");

  // For the super user the unknown id 404 is no obstacle: projects 1 and 2 are deleted, and the
  // success answer has an empty body.
  auto deleted = call("DELETE", "/api/v1/project?ids=1&ids=2&ids=404", "root", "");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(sql_text("SELECT count(*) FROM project"), "0");
  // Layers, user rights and owner rows have to go together with their projects. The owners table
  // is filtered by type because it can hold rows of other entities.
  EXPECT_EQ(sql_text("SELECT count(*) FROM layer"), "0");
  EXPECT_EQ(sql_text("SELECT count(*) FROM users_rights"), "0");
  EXPECT_EQ(sql_text("SELECT count(*) FROM owners WHERE entity_type = 'project'"), "0");
}

TEST_F(RunningDashboard, Update) {
  peers_.answer_lookups = true;
  // Shows the rights rows of project 1 as users, a bar, then groups, as in "u8=2|g3=1". string_agg
  // over no rows gives NULL, and joining NULL to text gives NULL, so coalesce is needed to get "|"
  // when both tables are empty.
  const auto rows = [&] {
    return sql_text(
        "SELECT coalesce((SELECT string_agg('u' || user_id || '=' || access_right, ',' ORDER BY user_id) FROM "
        "users_rights WHERE entity_id = 1), '') || '|' || coalesce((SELECT string_agg('g' || group_id || '=' "
        "|| access_right, ',' ORDER BY group_id) FROM groups_rights WHERE entity_id = 1), '')");
  };
  // Three rules in one request: blanks around the name are cut, the rights rows become those sent,
  // and user 150, although sent with level 3, appears neither in the answer nor in the table. User
  // 8 is bob, who moves from level 1 to 2 and can therefore edit in the next step.
  auto full =
      call("PUT", "/api/v1/project/1", "ann",
           R"({"name":"  Plan  ","description":"d","users":[{"id":8,"access_right":2},{"id":150,"access_right":3}],)"
           R"("groups":[{"id":3,"access_right":1}]})");
  ASSERT_EQ(full.status, 200) << full.body;
  auto row = nlohmann::json::parse(full.body)["row"];
  EXPECT_EQ(row["name"], "Plan");
  EXPECT_EQ(row["access_right"], 3);
  EXPECT_EQ(row["users"].size(), 1u);
  EXPECT_EQ(row["users"][0]["user"]["username"], "n8");
  EXPECT_EQ(row["layers"].size(), 3u);
  EXPECT_EQ(rows(), "u8=2|g3=1");

  // Level 2: the rights rows stay whatever the request holds, and the answer has none.
  auto edit = call("PUT", "/api/v1/project/1", "bob", R"({"name":"Plan","users":[],"groups":[]})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  row = nlohmann::json::parse(edit.body)["row"];
  EXPECT_EQ(row["users"], nullptr);
  EXPECT_EQ(row["groups"], nullptr);
  EXPECT_EQ(row["access_right"], 2);
  EXPECT_EQ(rows(), "u8=2|g3=1");

  // The cases run in order on the same project. "Plan" is accepted because it is the project's own
  // current name, and "p2" because names are compared with regard to letter case, so it doesn't
  // clash with "P2". The refused names come first and change nothing.
  struct {
    const char* name;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"another project's name", R"({"name":"P2"})", 400, "already exists"},
      {"blanks only", R"({"name":"   "})", 400, "validation error"},
      {"not JSON", R"({"name":)", 400, "received unexpected data types"},
      {"own name", R"({"name":"Plan"})", 200, nullptr},
      {"another name in other letter case", R"({"name":"p2"})", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", "/api/v1/project/1", "ann", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", "<none>"), c.message) << r.body;
    }
  }
  // At level 3 empty lists remove every row (the last case above sent none).
  EXPECT_EQ(rows(), "|");
  // The last case was accepted, so its spelling is what is stored.
  EXPECT_EQ(sql_text("SELECT name FROM project WHERE id = 1"), "p2");
  EXPECT_EQ(call("PUT", "/api/v1/project/2", "ann", R"({"name":"x"})").status, 403);
}

TEST_F(RunningDashboard, List) {
  peers_.answer_lookups = true;
  // Turns a page into one string: name and access right of each row, then the total. "P1=3,1"
  // means one row, P1 at level 3, with a total of 1. A missing total prints as -1.
  const auto names = [&](const std::string& query, const char* token) {
    auto r = call("GET", "/api/v1/project" + query, token, "");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    std::string out;
    for (const auto& p : j["rows"])
      out += p["name"].get<std::string>() + "=" + std::to_string(p["access_right"].get<int>()) + ",";
    return out + std::to_string(j.value("total", -1));
  };
  // ann and bob each see only project 1, at their own levels; project 2 is left out of both the
  // rows and the total.
  EXPECT_EQ(names("", "ann"), "P1=3,1");
  EXPECT_EQ(names("", "bob"), "P1=1,1");
  // Group 3 gets level 1 on project 2, which has no rights row for gus himself. The level he is
  // shown must therefore come from his membership.
  auto grant = pg_.connect()->exec_script(
      tools::platform::Ctx(),
      "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) VALUES ('project', 2, 3, 1)");
  ASSERT_TRUE(grant) << grant.error().what();
  EXPECT_EQ(names("", "gus"), "P2=1,1");  // through the group only
  // root is shown both projects at level 3, whatever the rights tables say.
  EXPECT_EQ(names("?order_by=name&order_direction=ASC", "root"), "P1=3,P2=3,2");
  // Repeated owners widen the filter: 9 owns P2 and 5 owns nothing here, so one project is found
  // instead of none.
  EXPECT_EQ(names("?owners=9&owners=5", "root"), "P2=3,1");
  // Unlike the check for a taken name, the search ignores letter case.
  EXPECT_EQ(names("?search=p2", "root"), "P2=3,1");
  // The total counts what matches before limit and offset are applied: the page holds one row, P2,
  // but the total is 2.
  EXPECT_EQ(names("?limit=1&offset=1&order_by=name", "root"), "P2=3,2");
  // The owners of the listed projects come once, beside the rows, in an object whose keys are user
  // ids written as strings.
  auto owners = nlohmann::json::parse(call("GET", "/api/v1/project", "root", "").body)["users"];
  EXPECT_EQ(owners["7"]["username"], "n7");
  EXPECT_EQ(owners["9"]["username"], "n9");
  // A limit of 0 is refused, not read as "no limit", and 251 is too large. owner_id can't be used
  // for sorting, and a direction other than the known ones is an error instead of falling back to
  // a default.
  for (const char* bad : {"?limit=0", "?limit=251", "?order_by=owner_id", "?order_direction=up", "?offset=-1"}) {
    SCOPED_TRACE(bad);
    auto r = call("GET", std::string("/api/v1/project") + bad, "ann", "");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", ""), "validation error") << r.body;
  }
}

TEST_F(RunningDashboard, Create) {
  peers_.answer_lookups = true;
  // User 500 is sent without a level and is missing from the answer, while user 8 is kept. The
  // last argument is the request's language, which decides the name of the first layer.
  auto en =
      call("POST", "/api/v1/project", "ann", R"({"name":"New","users":[{"id":8,"access_right":1},{"id":500}]})", "en");
  ASSERT_EQ(en.status, 200) << en.body << child_->err_text();
  auto row = nlohmann::json::parse(en.body)["row"];
  EXPECT_EQ(row["owner_id"], 7);
  EXPECT_EQ(row["access_right"], 3);
  EXPECT_EQ(row["owner"]["username"], "n7");
  ASSERT_EQ(row["layers"].size(), 1u);
  EXPECT_EQ(row["layers"][0]["name"], "Layer");
  // The layer made with a new project has order 1, whereas reordering numbers from 0, so code that
  // reads the order must not take 0 as the start.
  EXPECT_EQ(row["layers"][0]["order"], 1);
  ASSERT_EQ(row["users"].size(), 1u);
  EXPECT_EQ(row["users"][0]["id"], 8);
  // "en-US" isn't treated as "en": the first layer gets the Russian name.
  auto ru = call("POST", "/api/v1/project", "ann", R"({"name":"Новый"})", "en-US");
  ASSERT_EQ(ru.status, 200) << ru.body;
  EXPECT_EQ(nlohmann::json::parse(ru.body)["row"]["layers"][0]["name"], "Слой");

  // bob is refused for his role, since there is no project yet on which he could hold a right.
  // That is why the message differs from the one for a project he may only read.
  struct {
    const char* name;
    const char* token;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"view right only", "bob", R"({"name":"X"})", 403, "not enough role rights"},
      {"taken name", "ann", R"({"name":"P2"})", 400, "already exists"},
      {"no name", "ann", R"({"name":" "})", 400, "validation error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/v1/project", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", "<none>"), c.message) << r.body;
  }
  // A manager that drops the look-ups fails the creation before anything is written.
  peers_.answer_lookups = false;
  auto dropped = call("POST", "/api/v1/project", "ann", R"({"name":"Y","users":[{"id":8,"access_right":1}]})");
  EXPECT_EQ(dropped.status, 502) << dropped.body;
  // Two projects were there at the start and two were created above, which makes 4. The layers are
  // three of project 1, one of project 2 and one for each new project, which makes 6. Neither the
  // refused calls nor the failed one added to them.
  EXPECT_EQ(sql_text("SELECT count(*) FROM project"), "4");
  EXPECT_EQ(sql_text("SELECT count(*) FROM layer"), "6");
}

// Look-ups stay unanswered here, and copying still succeeds: the answer has no owner details, only
// owner_id.
TEST_F(RunningDashboard, Copy) {
  auto first = call("POST", "/api/v1/project/1/copy", "ann", "");
  ASSERT_EQ(first.status, 200) << first.body << child_->err_text();
  auto row = nlohmann::json::parse(first.body)["row"];
  EXPECT_EQ(row["name"], "P1 — копия");
  EXPECT_EQ(row["theme_id"], nullptr);
  // The layers are copied, as the queries below show, but the answer leaves them null, along with
  // the rights.
  EXPECT_EQ(row["layers"], nullptr);
  EXPECT_EQ(row["users"], nullptr);
  EXPECT_EQ(row["groups"], nullptr);
  EXPECT_EQ(row["access_right"], 0);
  EXPECT_EQ(row["owner_id"], 7);
  EXPECT_FALSE(row.contains("owner"));
  const std::string id = std::to_string(row["id"].get<std::uint64_t>());
  // Compares names and order numbers with those of the source, so a copy that renumbers its layers
  // would fail.
  EXPECT_EQ(
      sql_text("SELECT string_agg(name || ':' || \"order\", ',' ORDER BY \"order\") FROM layer WHERE project_id = " +
               id),
      sql_text("SELECT string_agg(name || ':' || \"order\", ',' ORDER BY \"order\") FROM layer WHERE project_id = 1"));
  // Selects the ids of the settings items in the copy; the next three queries use it as a
  // subquery.
  const std::string items =
      "SELECT s.id FROM settings_item s JOIN layer l ON l.id = s.layer_id WHERE l.project_id = " + id;
  EXPECT_EQ(sql_text("SELECT count(*) FROM (" + items + ") i"), "2");
  // Both ends of the binding must lie among the copied items. A binding that still pointed to an
  // item of the source project would not be counted.
  EXPECT_EQ(sql_text("SELECT count(*) FROM settings_binding WHERE settings_item_id IN (" + items +
                     ") AND bind_settings_item_id IN (" + items + ")"),
            "1");
  EXPECT_EQ(sql_text("SELECT string_agg(dataset_id || ':' || column_id, ',') FROM settings_item_column WHERE "
                     "settings_item_id IN (" +
                     items + ")"),
            "3:7");
  // The rights given on the source don't carry over: the copy has no user rows and belongs to ann,
  // who made it.
  EXPECT_EQ(sql_text("SELECT count(*) FROM users_rights WHERE entity_id = " + id), "0");
  EXPECT_EQ(sql_text("SELECT owner_id FROM owners WHERE entity_id = " + id), "7");

  // The first copy has taken the plain suffix, so a number is added to keep the name unique.
  auto second = call("POST", "/api/v1/project/1/copy", "ann", "");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(nlohmann::json::parse(second.body)["row"]["name"], "P1 — копия (1)");
  // Reading a project isn't enough to copy it; bob has level 1 here.
  auto reader = call("POST", "/api/v1/project/1/copy", "bob", "");
  EXPECT_EQ(reader.status, 403) << reader.body;
  EXPECT_EQ(nlohmann::json::parse(reader.body, nullptr, false).value("message", ""), "not enough access rights");
}

TEST_F(RunningDashboard, FiltersAndTheirDatasets) {
  auto conn = pg_.connect();
  // Filter 5 brings dataset 6 and is used by two items on layer 1, the second of which names
  // dataset 66 as its own. Filter 8 brings dataset 9, but no item uses it, so it belongs to no
  // project.
  auto st = conn->exec_script(tools::platform::Ctx(), R"sql(
    INSERT INTO filter_read_only (id, name, dataset_id, filters, default_value) VALUES
      (5, 'Region', 6, '[]', '""'), (8, 'Other', 9, '[]', '""');
    INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES (30, 1, 'filter', 'f', '{"id":5}');
    INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id) VALUES ('filter', 5, 30);
    -- An item stored with a dataset of its own that the manager refuses to every caller here.
    INSERT INTO settings_item (id, layer_id, type, uid, payload)
      VALUES (31, 1, 'filter', 'g', '{"id":5,"dataset_select":{"dataset_id":66}}');
    INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id) VALUES ('filter', 5, 31);
  )sql");
  ASSERT_TRUE(st) << st.error().what();
  auto list = call("GET", "/api/v1/project/1/filter?order_by=name", "bob", "");
  ASSERT_EQ(list.status, 200) << list.body << child_->err_text();
  auto j = nlohmann::json::parse(list.body);
  // Two items use filter 5, yet it is listed and counted once. Filter 8 is left out because no
  // item of the project refers to it.
  EXPECT_EQ(j["total"], 1);
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["rows"][0]["name"], "Region");

  // Dataset 6 can be reached through filter 5 with bob's reading right on the project.
  auto dataset = call("GET", "/api/v1/project/1/filters/5/datasets/6", "bob", "");
  ASSERT_EQ(dataset.status, 200) << dataset.body;
  EXPECT_EQ(nlohmann::json::parse(dataset.body)["name"], "Sales");

  // A dataset is looked for only among those that the filter, or an item using it, brings to this
  // project. So 9 is not found under filter 5, and not under filter 8 either, which isn't on the
  // project. Dataset 66 is found through item 31 and fails only at the caller's right to it, hence
  // 403 instead of 404.
  struct {
    const char* name;
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"another project's filters", "/api/v1/project/2/filter", 403, "not enough access rights"},
      {"an order by no column", "/api/v1/project/1/filter?order_by=bogus", 400, nullptr},
      {"limit 0", "/api/v1/project/1/filter?limit=0", 400, "validation error"},
      {"a dataset the filter does not bring", "/api/v1/project/1/filters/5/datasets/9", 404, ""},
      {"a filter not on the project", "/api/v1/project/1/filters/8/datasets/9", 404, ""},
      {"another project", "/api/v1/project/2/filters/5/datasets/6", 403, "not enough access rights"},
      {"a dataset an item names that the caller may not read", "/api/v1/project/1/filters/5/datasets/66", 403,
       "no access to dataset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("GET", c.path, "ann", "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("message", "<none>"), c.message) << r.body;
    }
  }
}

// Follows one project through creation, edit and deletion, with a reorder and a refused creation
// in between, and compares the records that come out with the requests that should have caused
// them.
TEST_F(RunningDashboard, AuditRecordsNameTheProject) {
  peers_.answer_lookups = true;
  // A record names the caller by the login the users mirror holds.
  ASSERT_TRUE(pg_.connect()->exec_script(tools::platform::Ctx(),
                                         "INSERT INTO app_users_read_only (id, username, first_name, middle_name, "
                                         "last_name, email) VALUES (7, 'ann', 'Ann', '', 'A', 'ann@x')"));
  testing::AuditRecords audit(vhost_, "kvtest.projects.audit");
  // Records go out once the dashboard is registered: a harmless edit until one arrives.
  ASSERT_TRUE(tools::testing::eventually(
      [&] {
        // The name is the project's present one. Sent without lists at level 3, the edit also
        // removes the rights rows of project 1, which the steps below don't need.
        EXPECT_EQ(call("PUT", "/api/v1/project/1", "ann", R"({"name":"P1"})").status, 200);
        return !audit.pop(std::chrono::seconds(1)).is_null();
      },
      std::chrono::seconds(60)));
  // Several edits may have gone out before the first record came in. They are drained until a
  // second passes without one, otherwise they would be taken for records of the steps below.
  while (!audit.pop(std::chrono::seconds(1)).is_null()) {}
  auto made = call("POST", "/api/v1/project", "ann", R"({"name":"Audited"})", "en");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto id = std::to_string(nlohmann::json::parse(made.body)["row"]["id"].get<std::uint64_t>());
  ASSERT_EQ(call("PUT", "/api/v1/project/" + id, "ann", R"({"name":"Audited 2"})").status, 200);
  // Even a reorder that changes nothing yields a ProjectEdit record, with the name of project 1.
  ASSERT_EQ(call("POST", "/api/v1/project/1/reorder-layers", "ann", "null").status, 200);
  // A refused request must leave no record. It is sent before the deletion, so a record of it
  // would take a place among the four that are read and break the comparison.
  ASSERT_EQ(call("POST", "/api/v1/project", "bob", R"({"name":"Refused"})").status, 403);
  ASSERT_EQ(call("DELETE", "/api/v1/project?ids=" + id, "ann", "").status, 200);
  std::vector<std::string> lines;
  // Stops after four records or at the first wait that brings none, so a missing record shows up
  // as a shorter list in the comparison instead of a test that hangs.
  while (lines.size() < 4) {
    auto r = audit.pop();
    if (r.is_null()) break;
    std::string line = r.value("userLogin", "") + " " + r.value("name", "");
    for (const auto& p : r["params"]) line += " " + p.value("Name", "") + "=" + p.value("Value", "");
    lines.push_back(line);
  }
  // The records are expected in the order of the requests. Each carries the name as it stands
  // after the change, and the one for the deletion still has the last name, "Audited 2".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ann ProjectCreate id=" + id + " name=Audited", "ann ProjectEdit id=" + id + " name=Audited 2",
                       "ann ProjectEdit id=1 name=P1", "ann ProjectDelete id=" + id + " name=Audited 2"}));
}

}  // namespace
}  // namespace dashboard::cmd::modules
