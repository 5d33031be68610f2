// The theme routes through the dashboard's router with a migrated database, the callers' tokens checked by
// a real manager process and the owners read from that manager's users through the manager client: role 32
// on writes, a token the manager refuses, the JSON rules of create and edit against the package upload,
// palettes, search, owners (and the list without them when the manager answers only the token check),
// delete and the package download and upload.
#include "dashboard/backend/api/http/client-api/theme/theme.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "dashboard/backend/api/http/client-api/theme/testing_routes.hpp"
#include "dashboard/backend/internal/services/theme-service/testing_manager.hpp"
#include "dashboard/backend/internal/services/theme-service/testing_packages.hpp"

namespace dashboard::api::http::client_api::theme {
namespace {

using nlohmann::json;
using ::tools::http::Context;
namespace mc = ::tools::remote::manager_client;
namespace ts = internal::services::theme_service;

// The manager client of the routes and the theme service; told to, it answers only the token check and
// fails the rest as an unreachable manager. The calls the theme routes never make fail as the test
// manager's do.
struct TokenCheckOnlyWhenTold : ts::testing::FakeManager {
  explicit TokenCheckOnlyWhenTold(mc::ManagerHTTPClientPtr real) : real(std::move(real)) {}

  // Forwarded in both modes, so requests still get past the token check while the owner lookup
  // fails.
  Result<mc::ModuleHasAccessResponse> GetUserAccess(const Ctx& ctx, const std::string& token) override {
    return real->GetUserAccess(ctx, token);
  }
  // With the flag set it fails before the real client is asked, and the list has to cope without
  // owners.
  Result<std::vector<mc::UserResponse>> LoadUsers(const Ctx& ctx, const std::vector<uint64_t>& ids) override {
    if (token_check_only) return ::tools::platform::fail(mc::ManagerUnreachable());
    return real->LoadUsers(ctx, ids);
  }

  mc::ManagerHTTPClientPtr real;
  // Atomic because the test sets it while the routes may read it from another thread.
  std::atomic<bool> token_check_only = false;
};

// Builds the theme stack over the fixture's database: repository, theme service and use case
// behind a Handler, with the switchable manager client in place of the fixture's own.
struct Themes : ::testing::Test, testing::RoutesFixture {
  Themes() {
    // By now told has wrapped the real client, since member initializers run before this body. The
    // swap has to come before NewThemeService and start, or they would work with the client that
    // cannot be switched.
    manager = told;
    // Small bounds keep the oversize case cheap: 1 MiB for an entry and 2 MiB for the package,
    // against the 3 MiB theme.css sent below.
    auto service =
        ts::NewThemeService(manager, log, ts::PackageBounds{.entry_bytes = 1u << 20, .total_bytes = 2u << 20});
    auto uc = internal::use_cases::theme_use_case::NewUseCase(
        {.themes = internal::repository::db::NewThemeRepo(db.ext),
         .service = service,
         .role_model = internal::services::role_model_service::NewRoleModelService(),
         .injector = db.inj,
         .background = background,
         .log = log});
    handler = std::make_shared<Handler>(rest, uc);
    // The lambdas copy this shared pointer rather than capture the fixture. Members of Themes are
    // destroyed before its base, so routes held there still have a live handler.
    auto h = handler;
    start({{"theme List", [h](Context& c) { h->List(c); }},
           {"theme Get", [h](Context& c) { h->Get(c); }},
           {"theme Download", [h](Context& c) { h->Download(c); }},
           {"theme Create", [h](Context& c) { h->Create(c); }},
           {"theme Upload", [h](Context& c) { h->Upload(c); }},
           {"theme Edit", [h](Context& c) { h->Edit(c); }},
           {"theme Delete", [h](Context& c) { h->Delete(c); }}});
  }
  std::string package(const std::vector<ts::testing::CraftedEntry>& entries) {
    return ts::testing::craft_zip(dir.path(), entries);
  }
  // Reads manager from the base, which is constructed first and here still holds the real client.
  std::shared_ptr<TokenCheckOnlyWhenTold> told = std::make_shared<TokenCheckOnlyWhenTold>(manager);
  std::shared_ptr<Handler> handler;
};

// Answers are compared as whole objects, so a null errors leaves the key out instead of adding
// "errors": null, which would not match.
json error_of(const char* code, int http, const char* title, const char* message, json errors = nullptr) {
  json j{{"code", code}, {"httpCode", http}, {"title", title}, {"message", message}};
  if (!errors.is_null()) j["errors"] = errors;
  return j;
}
const json kForbidden = error_of("forbidden", 403, "Forbidden", "not enough role rights");
const json kNotFound = error_of("not found", 404, "", "");
const json kNoJson = error_of("bad request", 400, "Bad request", "json file not found");
// A refused token has its own shape, a numeric code and no httpCode or title, so error_of cannot
// build it.
const json kUnauthorized = {{"code", 0}, {"message", "Unauthorized"}};
// Example: invalid("limit", "max", "250") gives errors {"limit": {"key": "max", "condition":
// "250"}}. The condition is the text of the rule's parameter and is empty for a rule without one,
// such as required.
json invalid(const char* field, const char* key, const char* condition) {
  return error_of("validation error", 400, "Validation request error", "validation error",
                  {{field, {{"key", key}, {"condition", condition}}}});
}
const json kExists = error_of("validation error", 400, "Validation request error", "already exists",
                              {{"name", {{"key", "exists"}, {"condition", ""}}}});

// Creates one theme, runs a table of requests against it, then reads the database to see that just
// the accepted ones left rows.
TEST_F(Themes, EdgeCasesThroughTheRoutes) {
  // Spaces surround the name, the description, the css and a palette. The first three come back
  // trimmed, while palettes have no trim rule and keep theirs.
  auto made = call("POST", "/api/v1/theme", "full",
                   {{"name", "  Dark  "},
                    {"description", " night Blue "},
                    {"css", " a{} "},
                    {"js", "f()"},
                    {"pallets", {" #000,#fff ", "p2", "p3"}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const json dark = made.json["row"];
  const std::string id = std::to_string(dark["id"].get<std::uint64_t>());
  EXPECT_EQ(dark["name"], "Dark");
  EXPECT_EQ(dark["description"], "night Blue");
  EXPECT_EQ(dark["css"], "a{}");
  EXPECT_EQ(dark["owner_id"], testing::kFullUser);
  ASSERT_EQ(dark["pallets"].size(), 3u);
  EXPECT_EQ(dark["pallets"][0]["name"], " #000,#fff ");  // taken as sent
  // The full key list is compared, so a field added to the answer or dropped from it fails here.
  std::vector<std::string> keys;
  for (auto it = dark.begin(); it != dark.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"create_date", "css", "description", "id", "js", "name", "owner_id",
                                            "pallets", "update_date"}));

  // One length on each side of the max=250 rule. The 250 are sent with spaces around them, which
  // shows that trimming comes before the length check.
  const std::string name250(250, 'x'), name251(251, 'y');
  // The capital T matters: the entry name is matched exactly, so this package counts as having no
  // theme.json.
  const std::string no_json = package({{"Theme.json", R"({"name":"n"})"}});
  // Three blanks are a name that create refuses but a package may carry. The same package is
  // uploaded twice below: first without the right, answered 403, then with it, answered 200. Had
  // the first been stored, the second would fail as a taken name.
  const std::string blank_name = package({{"theme.json", R"({"name":"   ","pallets":["u1"]})"}});
  // One request with its expected outcome. The method "UPLOAD" is no HTTP verb but tells the loop
  // to send a multipart form instead of a JSON body.
  struct Case {
    const char* what;
    const char* caller;
    const char* method;
    std::string path;
    json body;  // JSON body; for uploads the package under "file"
    std::string package;
    int status;
    json answer;  // null: not compared
  } cases[] = {
      {"create without right 32", "plain", "POST", "/api/v1/theme", {{"name", "t"}}, "", 403, kForbidden},
      {"edit of a missing theme without right 32",
       "plain",
       "PUT",
       "/api/v1/theme/999",
       {{"name", "t"}},
       "",
       403,
       kForbidden},
      {"delete of a missing theme without right 32", "plain", "DELETE", "/api/v1/theme?ids=999", nullptr, "", 403,
       kForbidden},
      {"list without right 32", "plain", "GET", "/api/v1/theme", nullptr, "", 200, nullptr},
      {"a token the manager refuses", "no-such-session", "GET", "/api/v1/theme", nullptr, "", 401, kUnauthorized},
      {"get without right 32", "plain", "GET", "/api/v1/theme/" + id, nullptr, "", 200, nullptr},
      {"download without right 32", "plain", "GET", "/api/v1/theme/" + id + "/download", nullptr, "", 200, nullptr},
      {"upload without right 32, no theme.json", "plain", "UPLOAD", "/api/v1/theme/upload", nullptr, no_json, 400,
       kNoJson},
      {"upload without right 32, a valid package", "plain", "UPLOAD", "/api/v1/theme/upload", nullptr, blank_name, 403,
       kForbidden},
      {"a blank name refused by create",
       "full",
       "POST",
       "/api/v1/theme",
       {{"name", "   "}},
       "",
       400,
       invalid("name", "required", "")},
      {"a blank name refused by edit",
       "full",
       "PUT",
       "/api/v1/theme/" + id,
       {{"name", " \t "}},
       "",
       400,
       invalid("name", "required", "")},
      {"a blank name kept from a package", "full", "UPLOAD", "/api/v1/theme/upload", nullptr, blank_name, 200, nullptr},
      {"250 characters after trimming",
       "full",
       "POST",
       "/api/v1/theme",
       {{"name", "  " + name250 + " "}},
       "",
       200,
       nullptr},
      {"251 characters", "full", "POST", "/api/v1/theme", {{"name", name251}}, "", 400, invalid("name", "max", "250")},
      {"a taken name", "super", "POST", "/api/v1/theme", {{"name", "Dark"}}, "", 400, kExists},
      {"get of a missing theme", "plain", "GET", "/api/v1/theme/999", nullptr, "", 404, kNotFound},
      {"edit of a missing theme", "full", "PUT", "/api/v1/theme/999", {{"name", "t"}}, "", 404, kNotFound},
      {"download of a missing theme", "plain", "GET", "/api/v1/theme/999/download", nullptr, "", 404, kNotFound},
      {"id 0", "plain", "GET", "/api/v1/theme/0", nullptr, "", 400, invalid("id", "required", "")},
      {"ids missing", "full", "DELETE", "/api/v1/theme", nullptr, "", 400, invalid("ids", "required", "")},
      {"limit out of range", "plain", "GET", "/api/v1/theme?limit=251", nullptr, "", 400,
       invalid("limit", "max", "250")},
      {"order by a column outside the list", "plain", "GET", "/api/v1/theme?order_by=css", nullptr, "", 400,
       invalid("order_by", "oneof", "name description create_date update_date")},
      {"upload without a file", "full", "UPLOAD", "/api/v1/theme/upload", nullptr, "", 400,
       invalid("file", "required", "")},
      {"a package that is not a ZIP", "full", "UPLOAD", "/api/v1/theme/upload", nullptr, "not a zip", 500, nullptr},
      {"pallets as a text", "full", "UPLOAD", "/api/v1/theme/upload", nullptr,
       package({{"theme.json", R"({"name":"q","pallets":"p"})"}}), 500, nullptr},
      {"an entry beyond its bound", "full", "UPLOAD", "/api/v1/theme/upload", nullptr,
       package({{"theme.json", R"({"name":"big"})"}, {"theme.css", "", 3u << 20}}), 400,
       error_of("bad request", 400, "Bad request", "bad request")},
  };
  // The rows share one database and run in order, so they are not independent: "a taken name"
  // relies on Dark from above, and an accepted row leaves its theme for those after it.
  for (const auto& c : cases) {
    Answer a;
    if (std::string(c.method) == "UPLOAD") {
      // An empty package stands for a form without the expected file: something is sent, but under
      // "other", so the required rule on "file" is what answers.
      a = c.package.empty() ? upload(c.path, c.caller, "other", "t.zip", "x")
                            : upload(c.path, c.caller, "file", "t.zip", c.package);
    } else {
      a = call(c.method, c.path, c.caller, c.body);
    }
    // EXPECT rather than ASSERT lets the remaining rows run, and the row's text says which one
    // failed.
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.json, c.answer) << c.what;
    }
    // Rows with 500 have no answer to compare, but the message must stay the general one, with no
    // detail of the ZIP or JSON failure shown to the caller.
    if (c.status == 500) {
      EXPECT_EQ(a.json["message"], "internal server error") << c.what;
    }
  }
  auto stored = [&](const std::string& where) { return db.text("SELECT name FROM theme WHERE " + where); };
  EXPECT_EQ(stored("name = '   '"), "   ");
  // The palette "u1" came in with the blank-named package, so an upload stores palettes along with
  // its theme.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pallet p JOIN theme t ON t.id = p.theme_id WHERE t.name = '   '"), 1);
  EXPECT_EQ(stored("length(name) = 250"), name250);
  // Three accepted creations, three rows: no refused request left a theme behind.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM theme"), 3);  // Dark, the blank one, 250 x
}

// Follows one theme through edit, list, search and delete next to a second one with another owner,
// and ends with the audit lines that these calls must have left.
TEST_F(Themes, EditListSearchDeleteAndOwners) {
  auto first = call(
      "POST", "/api/v1/theme", "full",
      {{"name", "Sea"}, {"description", "calm waves"}, {"css", "body{}"}, {"js", "go()"}, {"pallets", {"a", "b"}}});
  ASSERT_EQ(first.status, 200);
  const std::string id = std::to_string(first.json["row"]["id"].get<std::uint64_t>());
  // Kept as the state before the edit; the dates and palette ids are compared with it further
  // down.
  const json sea = call("GET", "/api/v1/theme/" + id, "plain").json["row"];
  // Created right after Sea, so it takes the next id, on which the audit check at the end relies.
  ASSERT_EQ(call("POST", "/api/v1/theme", "super", {{"name", "Sand"}, {"description", "dunes"}}).status, 200);
  // Inserted by SQL to give the theme a user, so the delete can show what becomes of a project
  // that points to it.
  db.exec("INSERT INTO project (name, theme_id) VALUES ('uses sea', " + id + ")");

  // Another user edits the theme, and css and js are left out on purpose: the edit replaces the
  // whole theme, so both become empty.
  auto edited = call("PUT", "/api/v1/theme/" + id, "super",
                     {{"name", "Ocean"}, {"description", "calm"}, {"pallets", {"c", "d", "e"}}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  const json ocean = edited.json["row"];
  // Editing does not hand the theme over: the owner is still its creator, not the super user who
  // sent the PUT.
  EXPECT_EQ(ocean["owner_id"], testing::kFullUser);
  EXPECT_EQ(ocean["create_date"], sea["create_date"]);
  EXPECT_NE(ocean["update_date"], sea["update_date"]);
  EXPECT_EQ(ocean["css"], "");
  auto got = call("GET", "/api/v1/theme/" + id, "plain");
  ASSERT_EQ(got.status, 200);
  json stored = got.json["row"], answered = ocean;
  stored.erase("update_date");  // the answer's carries nanoseconds, the column microseconds
  answered.erase("update_date");
  EXPECT_EQ(stored, answered);
  // An edit writes new palette rows instead of reusing the old ones. If a and b had ids 1 and 2,
  // then c, d and e must all lie above 2, rising in the order they were sent.
  std::vector<std::uint64_t> before, after;
  for (const auto& p : sea["pallets"]) before.push_back(p["id"]);
  for (const auto& p : ocean["pallets"]) after.push_back(p["id"]);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GT(after[0], before.back());
  EXPECT_LT(after[0], after[1]);
  EXPECT_LT(after[1], after[2]);
  EXPECT_EQ(ocean["pallets"][2]["name"], "e");

  // Gives css and js a text again; otherwise the empty values expected from the list below would
  // prove nothing.
  ASSERT_EQ(call("PUT", "/api/v1/theme/" + id, "super", {{"name", "Ocean"}, {"css", "x{}"}, {"js", "y()"}}).status,
            200);
  auto list = call("GET", "/api/v1/theme?order_by=name&order_direction=ASC", "plain");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["total"], 2);
  ASSERT_EQ(list.json["rows"].size(), 2u);
  EXPECT_EQ(list.json["rows"][0]["name"], "Ocean");
  // The list leaves the css and js texts empty, while Get below returns "x{}" for the same theme.
  EXPECT_EQ(list.json["rows"][0]["css"], "");
  EXPECT_EQ(list.json["rows"][0]["js"], "");
  EXPECT_EQ(list.json["users"], json({{"7", testing::owner_answer(testing::kFullUser)},
                                      {"9", testing::owner_answer(testing::kSuperUser)}}));
  EXPECT_EQ(call("GET", "/api/v1/theme/" + id, "plain").json["row"]["css"], "x{}");
  // The word is found in the description "dunes" and not in the name Sand, and case does not
  // matter.
  auto by_description = call("GET", "/api/v1/theme?search=DUNE", "plain");
  EXPECT_EQ(by_description.json["total"], 1);
  EXPECT_EQ(by_description.json["rows"][0]["name"], "Sand");
  // %25 decodes to a percent sign, which must be searched for as a plain character. Taken as an
  // SQL wildcard it would match both themes and give 2.
  EXPECT_EQ(call("GET", "/api/v1/theme?search=%25", "plain").json["total"], 0);
  // By name the order is Ocean, Sand, so skipping one leaves Sand. No direction is sent, which
  // shows that ascending is the default.
  EXPECT_EQ(call("GET", "/api/v1/theme?limit=1&offset=1&order_by=name", "plain").json["rows"][0]["name"], "Sand");

  // From here on the manager fails the owner lookup. The list must still answer 200 with its full
  // total and an empty users object.
  told->token_check_only = true;
  auto unowned = call("GET", "/api/v1/theme", "plain");
  EXPECT_EQ(unowned.status, 200);
  EXPECT_EQ(unowned.json["users"], json::object());
  EXPECT_EQ(unowned.json["total"], 2);

  // One id exists and 999 does not. The unknown id neither fails the request nor stops the other
  // from being deleted.
  auto del = send("DELETE", "/api/v1/theme?ids=" + id + "&ids=999", "full");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // The project outlives the theme with its link set to NULL, whereas the palettes go with the
  // theme.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM project WHERE name = 'uses sea' AND theme_id IS NULL"), 1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pallet WHERE theme_id = " + id), 0);
  // Audit lines may turn up after the answers, so the test waits for five before comparing them
  // all.
  ASSERT_TRUE(::tools::testing::eventually([&] { return audited().size() >= 5; }));
  // The super user appears as root. Edit lines carry the new name, so Sea is already Ocean in the
  // first of them, and the two edits give equal lines. The delete leaves one line, none for 999,
  // and the reads leave none.
  EXPECT_EQ(audited(), (std::vector<std::string>{
                           "full ThemeCreate id=" + id + " name=Sea",
                           "root ThemeCreate id=" + std::to_string(std::stoull(id) + 1) + " name=Sand",
                           "root ThemeEdit id=" + id + " name=Ocean", "root ThemeEdit id=" + id + " name=Ocean",
                           "full ThemeDelete id=" + id + " name=Ocean"}));
}

// Sends a downloaded package back unchanged, to show that the writer and the reader of the format
// agree on every field.
TEST_F(Themes, DownloadThenUploadAgain) {
  auto made =
      call("POST", "/api/v1/theme", "full",
           {{"name", "Forest"}, {"description", "green"}, {"css", "a{}"}, {"js", "f()"}, {"pallets", {"p1", "p2"}}});
  ASSERT_EQ(made.status, 200);
  const std::string id = std::to_string(made.json["row"]["id"].get<std::uint64_t>());
  // Downloading needs no write right, so the plain user does it.
  auto dl = send("GET", "/api/v1/theme/" + id + "/download", "plain");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers.get("Content-Disposition"), "attachment; filename=\"theme.zip\"");
  EXPECT_EQ(dl.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(dl.headers.get("Content-Length"), std::to_string(dl.body.size()));

  // Forest still exists, so its own package is refused for the name. This also shows that an
  // upload creates a theme and never overwrites one.
  auto again = upload("/api/v1/theme/upload", "full", "file", "theme.zip", dl.body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json, kExists);
  // Renaming the original frees the name Forest, and the very same bytes are then accepted.
  ASSERT_EQ(call("PUT", "/api/v1/theme/" + id, "full", {{"name", "Forest old"}}).status, 200);
  auto second = upload("/api/v1/theme/upload", "full", "file", "theme.zip", dl.body);
  ASSERT_EQ(second.status, 200) << second.body;
  const json t = second.json["row"];
  EXPECT_EQ(t["name"], "Forest");
  EXPECT_EQ(t["description"], "green");
  EXPECT_EQ(t["css"], "a{}");
  EXPECT_EQ(t["js"], "f()");
  ASSERT_EQ(t["pallets"].size(), 2u);
  EXPECT_EQ(t["pallets"][0]["name"], "p1");
  EXPECT_EQ(t["pallets"][1]["name"], "p2");
}

}  // namespace
}  // namespace dashboard::api::http::client_api::theme
