// The layer routes of the running dashboard: names, orders, bindings by uid, the column index and filter
// links, copies, deletions, their audit records, concurrent writes in one project and the access a layer
// write needs to the widgets and saved filters it places.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/rabbitmq/connection.hpp"
#include "dashboard/backend/cmd/modules/projects/running_dashboard.hpp"

namespace dashboard::cmd::modules {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Besides the fixture's projects: user 10 edits project 1 without a role code; widgets 50 (owner 7) and 51
// (owner 9); saved filters 5 (dataset 6), 9 (dataset 7) and 8 (dataset 66, which the manager refuses);
// project 3 with two
// layers.
class Layers : public projects_testing::RunningDashboard {
 protected:
  // The base must be set up first, since pg_ and vhost_ are used here. A fatal assertion in the
  // base only returns from the base's own function, so HasFatalFailure is what stops this one.
  void SetUp() override {
    RunningDashboard::SetUp();
    if (HasFatalFailure()) return;
    // Widget 51 and filter 8 give the tests one thing of each kind that user 7 may not place.
    // Project 3 gets exactly two layers so that two deletions can compete for the last one.
    auto st = pg_.connect()->exec_script(tools::platform::Ctx(), R"sql(
      INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('project', 1, 10, 2);
      INSERT INTO widget (id, name) VALUES (50, 'w50'), (51, 'w51');
      INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('widget', 50, 7), ('widget', 51, 9);
      INSERT INTO filter_read_only (id, name, dataset_id, filters, default_value) VALUES
        (5, 'Region', 6, '[]', '""'), (8, 'Secret', 66, '[]', '""'), (9, 'City', 7, '[]', '""');
      INSERT INTO project (id, name, owner_id, search) VALUES (3, 'P3', 7, 'p3 ');
      INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', 3, 7);
      INSERT INTO layer (id, project_id, name, "order") VALUES (30, 3, 'X', 1), (31, 3, 'Y', 2);
    )sql");
    ASSERT_TRUE(st) << st.error().what();
    // Created before a test sends its first request, so that the records of its writes can be read
    // later.
    audit_ = std::make_unique<testing::AuditRecords>(vhost_, "kvtest.layers.audit");
  }
  void TearDown() override {
    RunningDashboard::TearDown();
    audit_.reset();
  }
  // "<name> id=<id> name=<name>" of the layer and project records received so far.
  std::vector<std::string> audited(std::size_t at_least) {
    // Popped records stay in records_, so a later call waits only for those still lacking. A null
    // record ends the loop early and the list may then be shorter than asked; the caller's own
    // comparison has to notice that.
    while (records_.size() < at_least) {
      auto r = audit_->pop();
      if (r.is_null()) break;
      std::string line = r.value("name", "");
      // Each popped record must name ann as the user, so a test that reads records here should
      // leave the successful writes to her.
      EXPECT_EQ(r.value("userLogin", ""), "ann");
      if (r["params"].is_array())
        for (const auto& p : r["params"])
          line += " " + p.value("Name", std::string()) + "=" + p.value("Value", std::string());
      records_.push_back(line);
    }
    return records_;
  }
  json body_of(const tools::http_client::Response& r) { return json::parse(r.body, nullptr, false); }
  // "name:order,..." of the project's layers by order.
  std::string layers_of(int project) {
    // The id breaks ties between equal orders, which keeps the text stable. Layers A, B and C at
    // 0, 1 and 2 read "A:0,B:1,C:2".
    return sql_text(
        "SELECT string_agg(name || ':' || \"order\", ',' ORDER BY \"order\", id) FROM layer WHERE "
        "project_id = " +
        std::to_string(project));
  }

  std::unique_ptr<testing::AuditRecords> audit_;
  std::vector<std::string> records_;
};

const std::string kLayers = "/api/v1/project/1/layer";

TEST_F(Layers, NamesAndOrders) {
  // Gives the three layers the orders 1, 2 and 7. The gap shows that a new layer takes the highest
  // order plus one, 8, and not the number of layers.
  ASSERT_TRUE(pg_.connect()->exec_script(tools::platform::Ctx(),
                                         R"sql(UPDATE layer SET "order" = CASE id WHEN 1 THEN 1 WHEN 3 THEN 2 ELSE 7 END
                                               WHERE project_id = 1)sql"));
  struct {
    const char* body;
    const char* language;
    const char* name;
    int order;
  } cases[] = {
      {"{}", "en", "Layer", 8},
      {R"({"name":""})", "en-US", "Слой", 9},
      {R"({"name":"  "})", "", "Слой1", 10},
      {R"({"name":"Layer"})", "ru", "Layer1", 11},
      {R"({"name":"Layer"})", "en", "Layer2", 12},
      {R"({"name":"layer"})", "en", "layer", 13},
  };
  // The cases build on one another, so their order matters. An empty or blank name becomes the
  // default word, which is Layer for en and Слой for both en-US and an empty language. A name
  // already taken gets a number: the first case stores Layer, so the fourth gives Layer1 and the
  // fifth Layer2. Names are compared with regard to case, so layer is stored unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + c.language);
    auto r = call("POST", kLayers, "ann", c.body, c.language);
    ASSERT_EQ(r.status, 200) << r.body;
    auto row = body_of(r)["row"];
    EXPECT_EQ(row["name"], c.name);
    EXPECT_EQ(row["order"], c.order);
    EXPECT_EQ(row["settings"], json::array());
    EXPECT_EQ(row["bindings"], json::array());
  }

  // Joins the names on the returned page and ends with the total, which counts all matches and not
  // just the page. "B,9" is one row out of nine: the fixture's three layers and the six created
  // above. It asks as bob, whose access right on the project is 1.
  const auto names = [&](const std::string& query) {
    auto r = call("GET", kLayers + query, "bob", "");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = body_of(r);
    std::string out;
    for (const auto& l : j["rows"]) out += l["name"].get<std::string>() + ",";
    if (!j["rows"].empty()) {
      EXPECT_EQ(j["rows"][0]["access_right"], 1);
    }
    return out + std::to_string(j.value("total", -1));
  };
  // order_by without order_direction keeps the order numbers' order (by name Слой would come last).
  EXPECT_EQ(names("?order_by=name&offset=3&limit=5"), "Layer,Слой,Слой1,Layer1,Layer2,9");
  // The match ignores case and accepts part of a name, so LAY finds the four Latin names and
  // leaves out the Cyrillic ones.
  EXPECT_EQ(names("?search=LAY"), "Layer,Layer1,Layer2,layer,4");
  // In descending order layer comes before Layer2, since the lower-case l sorts after the capital
  // L.
  EXPECT_EQ(names("?name=layer&order_by=name&order_direction=DESC&limit=2"), "layer,Layer2,4");
  EXPECT_EQ(names("?limit=1&offset=1"), "B,9");
  // A limit, column or direction that is not accepted is a bad request; it is not replaced by a
  // default.
  for (const char* bad : {"?limit=0", "?limit=251", "?order_by=description", "?order_direction=up"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("GET", kLayers + bad, "ann", "").status, 400);
  }
}

// Creates a layer with a table and a text item and then edits it step by step. Items, index rows
// and bindings are counted in the database after each step, not just read from the answer, so a
// refused edit that had stored a part of itself would show.
TEST_F(Layers, ItemsBindingsAndIndex) {
  // Lists uid:dataset:column for the indexed columns of a layer. The table below has dataset 3
  // with columns 5 and 9, which gives "t:3:5,t:3:9"; a layer without index rows gives an empty
  // text.
  const auto index = [&](const std::string& layer) {
    return sql_text(
        "SELECT coalesce(string_agg(s.uid || ':' || c.dataset_id || ':' || c.column_id, ',' ORDER BY s.uid, "
        "c.column_id), '') FROM settings_item_column c JOIN settings_item s ON s.id = c.settings_item_id WHERE "
        "s.layer_id = " +
        layer);
  };
  const auto items = [&](const std::string& layer) {
    return sql_text("SELECT coalesce(string_agg(uid, ',' ORDER BY uid), '') FROM settings_item WHERE layer_id = " +
                    layer);
  };
  const std::string table =
      R"({"uid":"t","type":"table","payload":{"dataOption":{"dataset_id":3,"blocks":[{"columns":[{"column_id":5},{"column_id":9}]}]}}})";
  // Item x claims to belong to layer 99, which must not be taken over, and the binding leaves out
  // its type, which must come back as suggest.
  auto created = call("POST", kLayers, "ann",
                      R"({"name":"Sales","layer_type":"grid","settings":[)" + table +
                          R"(,{"uid":"x","type":"text","layer":{"id":99},"layerID":99}],
                          "bindings":[{"settings_item_uid":"t","bind_with_uid":"x","dataset_id":3,"column_id":5}],
                          "display_bindings":[{"from":"t","payload":{"cols":2},"dependent":["x","t"]}]})",
                      "en");
  ASSERT_EQ(created.status, 200) << created.body << child_->err_text();
  auto row = body_of(created)["row"];
  const std::string id = std::to_string(row["id"].get<std::uint64_t>());
  EXPECT_EQ(row["layer_type"], "grid");
  ASSERT_EQ(row["settings"].size(), 2u);
  // The item reports the id of the new layer in place of the 99 that was sent.
  EXPECT_EQ(row["settings"][1]["layerID"], row["id"]);
  EXPECT_EQ(row["bindings"], json::parse(R"([{"settings_item_uid":"t","bind_with_uid":"x","dataset_id":3,
                                              "column_id":5,"binding_type":"suggest"}])"));
  EXPECT_EQ(index(id), "t:3:5,t:3:9");

  auto got = call("GET", kLayers + "/" + id, "bob", "");
  ASSERT_EQ(got.status, 200) << got.body;
  auto layer = body_of(got);
  EXPECT_EQ(layer["access_right"], 1);
  ASSERT_EQ(layer["display_bindings"].size(), 1u);
  EXPECT_EQ(layer["display_bindings"][0]["from"], "t");
  EXPECT_EQ(layer["display_bindings"][0]["payload"]["cols"], 2);
  EXPECT_EQ(layer["display_bindings"][0]["dependent"], json::parse(R"(["x","t"])"));

  // Each edit in turn, with what the layer holds after it.
  struct {
    const char* name;
    std::string body;
    int status;
    // What the layer must hold after the step, whether the edit was accepted or refused.
    const char* items;
    const char* index;
    int bindings;
    int display_bindings;
  } edits[] = {
      {"settings absent: items, bindings and index stay; display bindings go", R"({"name":"Sales"})", 200, "t,x",
       "t:3:5,t:3:9", 1, 0},
      {"settings null, a binding added", R"({"name":"Sales","settings":null,"bindings":[{"settings_item_uid":"x",
       "bind_with_uid":"t","dataset_id":3,"column_id":9,"binding_type":"key"}]})",
       200, "t,x", "t:3:5,t:3:9", 2, 0},
      {"a binding to an unknown uid stores nothing",
       R"({"name":"Sales","settings":[{"uid":"y","type":"text"}],"bindings":[{"settings_item_uid":"y","bind_with_uid":"nope"}]})",
       400, "t,x", "t:3:5,t:3:9", 2, 0},
      {"another layer's name", R"({"name":"A","settings":[]})", 400, "t,x", "t:3:5,t:3:9", 2, 0},
      {"an item of another layer", R"({"name":"Sales","settings":[{"id":20,"uid":"z","type":"text"}]})", 500, "t,x",
       "t:3:5,t:3:9", 2, 0},
      {"settings []: everything goes", R"({"name":"Sales","settings":[]})", 200, "", "", 0, 0},
  };
  // The edits act on one layer in turn. The second sends a single binding and the count rises from
  // 1 to 2, so with settings null a binding is added to those already there. The three refused
  // edits expect the state the second one left. The last sends an empty list, which removes the
  // items and with them the index rows and bindings.
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    auto r = call("PATCH", kLayers + "/" + id, "ann", e.body);
    EXPECT_EQ(r.status, e.status) << r.body;
    if (e.status == 200) {
      EXPECT_EQ(body_of(r)["row"]["bindings"].size(), static_cast<std::size_t>(e.bindings));
    }
    EXPECT_EQ(items(id), e.items);
    EXPECT_EQ(index(id), e.index);
    EXPECT_EQ(sql_text("SELECT count(*) FROM settings_binding b JOIN settings_item s ON s.id = b.settings_item_id "
                       "WHERE s.layer_id = " +
                       id),
              std::to_string(e.bindings));
    // Display bindings, unlike bindings, do not survive an edit that leaves them out: the first
    // step takes them from 1 to 0.
    EXPECT_EQ(body_of(call("GET", kLayers + "/" + id, "ann", ""))["display_bindings"].size(),
              static_cast<std::size_t>(e.display_bindings));
  }
  // A missing name is stored as empty here; the default word that a creation would give is not
  // applied.
  auto unnamed = call("PATCH", kLayers + "/" + id, "ann", "{}");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(body_of(unnamed)["row"]["name"], "");
  auto unknown = call("POST", kLayers, "ann",
                      R"({"settings":[{"uid":"a"}],"bindings":[{"settings_item_uid":"a","bind_with_uid":"b"}]})");
  // The binding names uid b, which no item in the request has. The creation must leave no layer
  // behind, so the list below ends with the unnamed one, ":3".
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(layers_of(1), "A:0,B:1,C:2,:3");
}

TEST_F(Layers, CopiesDeletionsAndAudit) {
  // Gives layer 1 things that a copy keeps and things that it drops. Items 12 and 13 make four
  // with the two it already had. Order 7 puts the layer after B and C, so its copies land at 8 and
  // 9.
  ASSERT_TRUE(pg_.connect()->exec_script(tools::platform::Ctx(), R"sql(
    INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, email)
      VALUES (7, 'ann', 'Ann', '', 'A', 'ann@x');
    UPDATE layer SET name = 'Sales', layer_type = 'grid', "order" = 7 WHERE id = 1;
    INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES (12, 1, 'filter', 'f', '{"id":5}'),
      (13, 1, 'table', 'bad', '{"type":"x"}');
    INSERT INTO settings_display_binding (layer_id, binding_from, payload) VALUES (1, 'a', '{}');
  )sql"));
  // The second round finds the first copy's name taken and adds a number to it.
  for (const char* name : {"Sales - copy", "Sales - copy1"}) {
    SCOPED_TRACE(name);
    auto r = call("POST", kLayers + "/1/copy", "ann", "", "en");
    ASSERT_EQ(r.status, 200) << r.body << child_->err_text();
    auto row = body_of(r)["row"];
    EXPECT_EQ(row["name"], name);
    // The grid type set above is not carried over, and neither are the display bindings. The
    // binding is, and since it refers to items by uid it reads the same in the copy.
    EXPECT_EQ(row["layer_type"], "");
    EXPECT_EQ(row["settings"].size(), 4u);  // a table payload stored as sent is copied, not indexed
    EXPECT_EQ(row["bindings"], json::parse(R"([{"settings_item_uid":"a","bind_with_uid":"c","dataset_id":3,
                                                "column_id":7,"binding_type":"suggest"}])"));
    const std::string id = std::to_string(row["id"].get<std::uint64_t>());
    EXPECT_EQ(body_of(call("GET", kLayers + "/" + id, "ann", ""))["display_bindings"], json::array());
    EXPECT_EQ(sql_text("SELECT count(*) FROM settings_item_column c JOIN settings_item s ON s.id = "
                       "c.settings_item_id WHERE s.layer_id = " +
                       id),
              "1");
    // Item 12 was inserted without a link row, so the link of its copy cannot have been copied: it
    // follows from the id 5 in the payload.
    EXPECT_EQ(sql_text("SELECT count(*) FROM entity_settings_item e JOIN settings_item s ON s.id = "
                       "e.settings_item_id WHERE e.entity_id = 5 AND s.layer_id = " +
                       id),
              "1");
  }
  EXPECT_EQ(layers_of(1), "B:1,C:2,Sales:7,Sales - copy:8,Sales - copy1:9");
  // No language is passed here, and the suffix comes out in Russian.
  auto ru = call("POST", kLayers + "/3/copy", "ann", "");
  ASSERT_EQ(ru.status, 200) << ru.body;
  EXPECT_EQ(body_of(ru)["row"]["name"], "B - копия");

  // The project's copy keeps every layer's name and order, with the index rows and filter links.
  auto project = call("POST", "/api/v1/project/1/copy", "ann", "");
  ASSERT_EQ(project.status, 200) << project.body;
  const int copy = body_of(project)["row"]["id"].get<int>();
  EXPECT_EQ(layers_of(copy), layers_of(1));
  const std::string copied_items =
      "SELECT s.id FROM settings_item s JOIN layer l ON l.id = s.layer_id WHERE l.project_id = " + std::to_string(copy);
  // One link each for Sales and its two copies, whose filter items all name filter 5.
  EXPECT_EQ(sql_text("SELECT count(*) FROM entity_settings_item WHERE settings_item_id IN (" + copied_items + ")"),
            "3");

  auto edited = call("PATCH", kLayers + "/3", "ann", R"({"name":"B2"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto deleted = call("DELETE", kLayers + "/4", "ann", "");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  // B keeps its order under the new name, and the order 2 of the deleted C stays unused: the
  // remaining layers are not renumbered. The copy of B took 10, one above the highest.
  EXPECT_EQ(layers_of(1), "B2:1,Sales:7,Sales - copy:8,Sales - copy1:9,B - копия:10");
  auto created = call("POST", "/api/v1/project/3/layer", "ann", R"({"name":"Z"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The id is read back from the answer because the audit record expected below contains it.
  const std::string z = std::to_string(body_of(created)["row"]["id"].get<int>());

  struct {
    // Layer 2 belongs to project 2, so under project 1 it is not found even for root: the pair in
    // the path has to match, whatever the caller's rights. The rows for dan and bob differ in what
    // is lacking: dan has edit rights on the project but no role code, bob may only read.
    const char* name;
    std::string method, path;
    const char* token;
    int status;
    json answer;  // the message, or the whole answer when an object
  } refused[] = {
      {"last layer",
       "DELETE",
       "/api/v1/project/2/layer/2",
       "root",
       400,
       {{"code", "bad request"}, {"httpCode", 400}, {"title", "Bad request"}, {"message", "cannot delete last layer"}}},
      {"another project's layer",
       "GET",
       kLayers + "/2",
       "root",
       404,
       {{"code", "not found"}, {"httpCode", 404}, {"title", ""}, {"message", ""}}},
      {"another project's layer, delete", "DELETE", kLayers + "/2", "root", 404, ""},
      {"another project's layer, copy", "POST", kLayers + "/2/copy", "root", 404, ""},
      {"missing layer", "PATCH", kLayers + "/999", "ann", 404, ""},
      {"no role code", "POST", kLayers, "dan", 403, "not enough role rights"},
      {"no role code, copy", "POST", kLayers + "/3/copy", "dan", 403, "not enough role rights"},
      {"read level", "POST", kLayers, "bob", 403, "not enough access rights"},
      {"read level, edit", "PATCH", kLayers + "/3", "bob", 403, "not enough access rights"},
      {"read level, delete", "DELETE", kLayers + "/3", "bob", 403, ""},
      {"another's project", "GET", "/api/v1/project/2/layer", "ann", 403, "not enough access rights"},
      {"layer id 0", "GET", kLayers + "/0", "ann", 400, "validation error"},
      {"layer id abc", "GET", kLayers + "/abc", "ann", 400, "received unexpected data types"},
      {"not JSON", "POST", kLayers, "ann", 400, "received unexpected data types"},
      {"settings not a list", "PATCH", kLayers + "/3", "ann", 400, "received unexpected data types"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The body is chosen by the name of the case, so renaming "not JSON" or "settings not a list"
    // would change what these two send. The first sends a lone brace and the second an object
    // where a list belongs.
    const char* body = std::string(c.name) == "not JSON"
                           ? "{"
                           : (std::string(c.name) == "settings not a list" ? R"({"settings":{}})" : "{}");
    auto r = call(c.method, c.path, c.token, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = body_of(r);
    // An answer given as an object is compared as a whole; one given as text is compared with the
    // message alone.
    if (c.answer.is_object()) {
      EXPECT_EQ(j, c.answer) << r.body;
    } else {
      EXPECT_EQ(j.value("message", "<none>"), c.answer.get<std::string>()) << r.body;
    }
  }
  // The role code that dan lacks is needed for writing, not for reading.
  EXPECT_EQ(call("GET", kLayers, "dan", "").status, 200);
  // The layer that root was refused to delete is still there.
  EXPECT_EQ(layers_of(2), "L2:0");

  const std::set<std::string> want = {
      "ProjectEdit id=1 name=P1",
      "LayerEdit id=3 name=B2",
      "LayerDelete id=4 name=C",
      "LayerCreate id=" + z + " name=Z",
  };
  std::set<std::string> seen;
  // Seven writes were accepted above: three copies of a layer, one of a project, an edit, a
  // deletion and a creation. The wanted records need only be among those received; their order and
  // any repetition do not matter.
  for (const auto& r : audited(7))
    if (r.rfind("Layer", 0) == 0 || r.rfind("ProjectEdit", 0) == 0) seen.insert(r);
  for (const auto& w : want) EXPECT_TRUE(seen.contains(w)) << w << "\n" << ::testing::PrintToString(records_);
}

TEST_F(Layers, ConcurrentWritesInOneProject) {
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The block joins the threads before the answers are read.
  std::vector<tools::http_client::Response> answers(2);
  {
    std::vector<std::thread> deletions;
    // i is captured by value, because the loop goes on changing it while the threads run.
    for (int i = 0; i < 2; ++i)
      deletions.emplace_back(
          [&, i] { answers[i] = call("DELETE", "/api/v1/project/3/layer/" + std::to_string(30 + i), "ann", ""); });
    for (auto& t : deletions) t.join();
  }
  // Either thread may win, so the statuses are compared without order. If the count of layers and
  // the deletion were not one step for the project, both requests could see two layers and both
  // succeed, leaving none.
  std::multiset<int> statuses{answers[0].status, answers[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400})) << answers[0].body << answers[1].body;
  for (const auto& a : answers)
    if (a.status == 400) {
      EXPECT_EQ(body_of(a).value("message", ""), "cannot delete last layer");
    }
  EXPECT_EQ(sql_text("SELECT count(*) FROM layer WHERE project_id = 3"), "1");

  // All sixteen ask for the default name and the next free order at the same time, so two requests
  // that read the same state would end with the same name or order.
  constexpr int kCreates = 16;
  std::vector<tools::http_client::Response> created(kCreates);
  {
    std::vector<std::thread> creations;
    for (int i = 0; i < kCreates; ++i)
      creations.emplace_back([&, i] { created[i] = call("POST", kLayers, "ann", "{}", "en"); });
    for (auto& t : creations) t.join();
  }
  std::set<std::string> names;
  std::set<int> orders;
  for (const auto& r : created) {
    ASSERT_EQ(r.status, 200) << r.body;
    auto row = body_of(r)["row"];
    names.insert(row["name"].get<std::string>());
    orders.insert(row["order"].get<int>());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCreates));
  EXPECT_EQ(orders.size(), static_cast<std::size_t>(kCreates));
  // Project 1 starts with the orders 0, 1 and 2. Sixteen creations must therefore take 3 to 18, as
  // 2 + 16 = 18, and with sixteen distinct values in that range there is no gap.
  EXPECT_EQ(*orders.begin(), 3);
  EXPECT_EQ(*orders.rbegin(), 2 + kCreates);
  // The three layers from the fixture and the sixteen new ones make 19, with no name or order
  // shared among them.
  EXPECT_EQ(sql_text("SELECT count(DISTINCT name) || ':' || count(DISTINCT \"order\") FROM layer WHERE project_id = 1"),
            "19:19");
}

// First come placements that must be refused, on creation and on edit alike, and then those that
// must be allowed.
TEST_F(Layers, PlacedWidgetsAndFiltersNeedAccess) {
  const auto count = [&](const std::string& table) { return sql_text("SELECT count(*) FROM " + table); };
  // Taken before the refused requests and compared after them: a refused creation may leave
  // neither items nor the empty layer.
  const std::string layers = count("layer"), items = count("settings_item");
  struct {
    const char* name;
    const char* token;
    std::string method, path;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"another's widget", "ann", "POST", kLayers, R"({"settings":[{"uid":"w","type":"widget","widget_id":51}]})", 403,
       "no access to widget"},
      {"another's widget, edit", "ann", "PATCH", kLayers + "/3",
       R"({"name":"B","settings":[{"uid":"w","type":"widget","widget_id":51}]})", 403, "no access to widget"},
      {"a filter on a refused dataset", "ann", "POST", kLayers,
       R"({"settings":[{"uid":"f","type":"filter","payload":{"id":8}}]})", 403, "no access to dataset"},
      {"a filter on a refused dataset, edit", "ann", "PATCH", kLayers + "/3",
       R"({"name":"B","settings":[{"uid":"f","type":"filter","payload":{"id":8}}]})", 403, "no access to dataset"},
      {"a filter the mirror does not hold", "ann", "POST", kLayers,
       R"({"settings":[{"uid":"f","type":"filter","payload":{"id":404}}]})", 403, "no access to dataset"},
      // The project's filter routes read the dataset an item names itself: it needs the access too.
      {"a granted filter whose item names a refused dataset", "ann", "POST", kLayers,
       R"({"settings":[{"uid":"f","type":"filter","payload":{"id":5,"dataset_select":{"dataset_id":66}}}]})", 403,
       "no access to dataset"},
      {"a granted filter whose item names a refused dataset, edit", "ann", "PATCH", kLayers + "/3",
       R"({"name":"B","settings":[{"uid":"f","type":"filter","payload":{"id":5,"dataset_select":{"dataset_id":66}}}]})",
       403, "no access to dataset"},
  };
  // A refused dataset is reached in two ways: through the filter itself, as filter 8 belongs to
  // dataset 66, or through the dataset_select of an item whose filter 5 would be granted. A filter
  // that the mirror does not hold gets the same answer as one on a refused dataset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(body_of(r).value("message", "<none>"), c.message) << r.body;
  }
  EXPECT_EQ(count("layer"), layers);
  EXPECT_EQ(count("settings_item"), items);

  // Allowed: the own widget and a filter on a granted dataset, with its link; the super user places any widget.
  auto own = call(
      "POST", kLayers, "ann",
      R"({"settings":[{"uid":"w","type":"widget","widget_id":50},{"uid":"f","type":"filter","payload":{"id":5}}]})");
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string id = std::to_string(body_of(own)["row"]["id"].get<int>());
  EXPECT_EQ(sql_text("SELECT count(*) FROM entity_settings_item e JOIN settings_item s ON s.id = e.settings_item_id "
                     "WHERE e.entity_type = 'filter' AND e.entity_id = 5 AND s.layer_id = " +
                     id),
            "1");
  auto root = call(
      "PATCH", kLayers + "/" + id, "root",
      R"({"name":"R","settings":[{"uid":"w","type":"widget","widget_id":51},{"uid":"s","type":"filter","payload":{"id":8}}]})");
  ASSERT_EQ(root.status, 403) << root.body;  // the manager refuses dataset 66 to the super user as well
  // The same edit without filter 8 passes, which shows that the refusal above was due to the
  // dataset and not to widget 51.
  root = call("PATCH", kLayers + "/" + id, "root",
              R"({"name":"R","settings":[{"uid":"w","type":"widget","widget_id":51}]})");
  ASSERT_EQ(root.status, 200) << root.body;
  // What the layer already holds stays editable by the project's editors.
  auto kept = call("PATCH", kLayers + "/" + id, "ann",
                   R"({"name":"R","settings":[{"uid":"w","type":"widget","widget_id":51,"payload":{"x":1}}]})");
  // Widget 51 is not ann's, and the first case refused it to her on a new layer. Here root has
  // already placed it, so she may change the item's payload.
  EXPECT_EQ(kept.status, 200) << kept.body;
}

// Patches a single item instead of a whole layer, and checks that the filter link follows the id
// in the payload.
TEST_F(Layers, SettingsItemPatchOfAFilter) {
  ASSERT_TRUE(pg_.connect()->exec_script(tools::platform::Ctx(), R"sql(
    INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES (12, 1, 'filter', 'f', '{"id":5}');
    INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id) VALUES ('filter', 5, 12);
  )sql"));
  // Gives the payload, a space and the linked ids, such as {"id": 9} 9. The spaces inside the
  // payload come from the way jsonb is printed, not from the request. Without a link the text ends
  // with the space, as the last step expects.
  const auto state = [&] {
    return sql_text(
        "SELECT payload::text || ' ' || coalesce((SELECT string_agg(entity_id::text, ',') FROM "
        "entity_settings_item WHERE settings_item_id = 12), '') FROM settings_item WHERE id = 12");
  };
  const std::string path = "/api/v1/project/1/layer/settings-item/12";
  struct {
    const char* name;
    const char* body;
    int status;
    const char* state;
  } steps[] = {
      {"the same filter", R"({"payload":{"id":5,"name":"x"}})", 200, R"({"id": 5, "name": "x"} 5)"},
      {"a filter on a granted dataset: the link follows", R"({"payload":{"id":9}})", 200, R"({"id": 9} 9)"},
      {"a filter on a refused dataset", R"({"payload":{"id":8}})", 403, R"({"id": 9} 9)"},
      {"a filter the mirror does not hold", R"({"payload":{"id":404}})", 403, R"({"id": 9} 9)"},
      {"the item names a refused dataset itself", R"({"payload":{"id":9,"dataset_select":{"dataset_id":66}}})", 403,
       R"({"id": 9} 9)"},
      {"the item names a granted dataset itself", R"({"payload":{"id":9,"dataset_select":{"dataset_id":7}}})", 200,
       R"({"id": 9, "dataset_select": {"dataset_id": 7}} 9)"},
      {"no filter any more", R"({"payload":{"name":"none"}})", 200, R"({"name": "none"} )"},
  };
  // The steps build on one another. The second replaces the whole payload, so the name x from the
  // first is gone. The three refused ones must leave both the payload and the link at 9, so
  // neither may be written when access is lacking. The last payload has no id, and the link is
  // removed with it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = call("PATCH", path, "ann", s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 403) {
      EXPECT_EQ(body_of(r).value("message", ""), "no access to dataset");
    }
    EXPECT_EQ(state(), s.state);
  }
}

}  // namespace
}  // namespace dashboard::cmd::modules
