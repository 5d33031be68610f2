// The SVG routes through the dashboard's router with a migrated database, the callers' tokens checked by a
// real manager process, the storage fake and the temporary folder: role 64, a token the manager refuses,
// uploads and what a create or update may take from the folder, area_values byte for byte, names, search,
// order, owners from the users mirror, deletes with their stored files, and the audit records.
#include "dashboard/backend/api/http/client-api/svg/svg.hpp"

#include <gtest/gtest.h>

#include "dashboard/backend/api/http/client-api/svg/testing_storage.hpp"
#include "dashboard/backend/api/http/client-api/theme/testing_routes.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"

namespace dashboard::api::http::client_api::svg {
namespace {

using nlohmann::json;
using ::tools::http::Context;

// The routes fixture is a base, so its database, users mirror, logger, executor and REST service
// exist before this constructor's body wires them into the use case.
struct Svgs : ::testing::Test, testing::RoutesFixture {
  // TEST_F needs a default constructor, which the default argument supplies. 300 seconds keeps
  // parked files from expiring in the middle of an ordinary test; ShortLivedUploads passes 50 ms
  // to see them go.
  explicit Svgs(std::chrono::nanoseconds lifetime = std::chrono::seconds(300)) {
    // The folder must be the one handed to start() below: the use case parks uploads in it and the
    // router serves them from it.
    auto t =
        internal::repository::NewFileSystemRepo((dir.path() / "tmp").string(), timers, log, [](const std::string&) {});
    tmp = *t;
    auto uc = internal::use_cases::svg_use_case::NewUseCase(
        {.svgs = internal::repository::db::NewSvgRepo(db.ext),
         .service = internal::services::svg_service::NewSvgService(users),
         .injector = db.inj,
         .tmp = tmp,
         .storage = storage.client(),
         .role_model = internal::services::role_model_service::NewRoleModelService(),
         .background = background,
         .log = log,
         .upload_lifetime = lifetime});
    // Shared, because the route lambdas copy the pointer and outlive this constructor.
    auto h = std::make_shared<Handler>(rest, uc);
    start({{"svg List", [h](Context& c) { h->List(c); }},
           {"svg Get", [h](Context& c) { h->Get(c); }},
           {"svg Create", [h](Context& c) { h->Create(c); }},
           {"svg Upload", [h](Context& c) { h->Upload(c); }},
           {"svg Update", [h](Context& c) { h->Update(c); }},
           {"svg Delete", [h](Context& c) { h->Delete(c); }}},
          dir.path() / "tmp");
  }
  // A fresh upload's temporary name.
  std::string parked(const std::string& content = "<svg/>") {
    // Goes through the real upload route, as "full", so the name has the form the server gives.
    // The check is an EXPECT because gtest's ASSERT macros work only in functions returning void.
    auto a = upload("/api/v1/svg/upload", "full", "object", "pic.svg", content);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["path"];
  }
  // Takes the body as text, not as a json value: parsing and dumping would change the spacing and
  // number forms that the area_values test compares.
  Answer create(const std::string& body, const std::string& caller = "full") {
    return send("POST", "/api/v1/svg", caller, body, {{"Content-Type", "application/json"}});
  }

  testing::StorageFake storage;
  std::shared_ptr<internal::repository::TmpFileRepo> tmp;
};

// Builds the whole expected answer, so comparing with it also fails on an extra or missing key.
// "errors" is left out when null, not sent as null.
json error_of(const char* code, int http, const char* title, const char* message, json errors = nullptr) {
  json j{{"code", code}, {"httpCode", http}, {"title", title}, {"message", message}};
  if (!errors.is_null()) j["errors"] = errors;
  return j;
}
const json kForbidden = error_of("forbidden", 403, "Forbidden", "not enough role rights");
const json kNotFound = error_of("not found", 404, "", "");
// A refused token is answered in another shape than the errors above: a numeric code, with no
// httpCode and no title.
const json kUnauthorized = {{"code", 0}, {"message", "Unauthorized"}};
const json kInternal = error_of("", 0, "", "internal server error");
const json kBadName = error_of("bad request", 400, "Bad request", "filename should ends with \".svg\"");
// A taken name is reported as an error of the field "name", with the message "already exists"
// where invalid() has "validation error".
const json kExists = error_of("validation error", 400, "Validation request error", "already exists",
                              {{"name", {{"key", "exists"}, {"condition", ""}}}});
// One field's error: invalid("name", "max", "250") gives errors = {"name": {"key": "max",
// "condition": "250"}}.
json invalid(const char* field, const char* key, const char* condition) {
  return error_of("validation error", 400, "Validation request error", "validation error",
                  {{field, {{"key", key}, {"condition", condition}}}});
}

// Sets up two pictures and some bait files, runs a table of single requests against that one
// state, then shows that the refused ones changed neither the storage nor the table. The cases
// share the state, so a new case that creates or deletes a picture would upset the counts after
// the loop.
TEST_F(Svgs, EdgeCasesThroughTheRoutes) {
  auto first = create(R"({"name":"Map","svg_path":")" + parked() + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = std::to_string(first.json["svg"]["id"].get<std::uint64_t>());
  const std::string map_path = first.json["svg"]["svg_path"];
  // The storage fake answers "<namespace>/<nanoseconds><extension>", so this prefix shows that the
  // create moved the parked file into storage under the namespace "svg".
  EXPECT_TRUE(map_path.starts_with("svg/")) << map_path;
  // Holds the name "Other" for the rename conflict after the table, and shows that a super user
  // creates without having a role.
  ASSERT_EQ(create(R"({"name":"Other","svg_path":")" + parked() + R"("})", "super").status, 200);
  // This file does exist in the temporary folder, so refusing "4711" must come from the form of
  // the name. "svg-1" is the opposite case: a well-formed name with no file, answered with the key
  // "exists".
  std::ofstream(dir.path() / "tmp" / "4711") << "a parked component package";
  // Lies one level above the temporary folder, just where "../secret" and "svg-1/../../secret"
  // lead. The second begins like an upload name, so a check of the prefix alone would let it
  // through.
  std::ofstream(dir.path() / "secret") << "outside";
  const auto stored_before = storage.stored();

  struct Case {
    const char* what;
    const char* caller;
    const char* method;  // UPLOAD: a multipart form, body = file name of the part "object"
    std::string path;
    std::string body;
    int status;
    json answer;  // null: not compared
  } cases[] = {
      {"an upper-case ending", "full", "UPLOAD", "/api/v1/svg/upload", "PIC.SVG", 400, kBadName},
      {"a name shorter than the ending", "full", "UPLOAD", "/api/v1/svg/upload", "svg", 400, kBadName},
      {"a part named only .svg", "full", "UPLOAD", "/api/v1/svg/upload", ".svg", 200, nullptr},
      {"upload by a super user", "super", "UPLOAD", "/api/v1/svg/upload", "a.svg", 200, nullptr},
      {"upload without right 64", "plain", "UPLOAD", "/api/v1/svg/upload", "a.svg", 403, kForbidden},
      {"upload with a token the manager refuses", "no-such-session", "UPLOAD", "/api/v1/svg/upload", "a.svg", 401,
       kUnauthorized},
      {"list with a token the manager refuses", "no-such-session", "GET", "/api/v1/svg", "", 401, kUnauthorized},
      {"create without right 64", "plain", "POST", "/api/v1/svg", R"({"name":"x","svg_path":"svg-1"})", 403,
       kForbidden},
      {"update without right 64", "plain", "PUT", "/api/v1/svg/" + id, R"({"name":"x"})", 403, kForbidden},
      {"delete without right 64", "plain", "DELETE", "/api/v1/svg?ids=" + id, "", 403, kForbidden},
      {"list without right 64", "plain", "GET", "/api/v1/svg", "", 200, nullptr},
      {"get without right 64", "plain", "GET", "/api/v1/svg/" + id, "", 200, nullptr},
      // An svg_path that names no parked upload is the field's error.
      {"a climbing svg_path", "full", "POST", "/api/v1/svg", R"({"name":"c","svg_path":"../secret"})", 400,
       invalid("svg_path", "svg_path", "")},
      {"a climbing svg_path of upload form", "full", "POST", "/api/v1/svg",
       R"({"name":"c","svg_path":"svg-1/../../secret"})", 400, invalid("svg_path", "svg_path", "")},
      {"another parked file", "full", "POST", "/api/v1/svg", R"({"name":"c","svg_path":"4711"})", 400,
       invalid("svg_path", "svg_path", "")},
      {"a parked name that does not exist", "full", "POST", "/api/v1/svg", R"({"name":"c","svg_path":"svg-1"})", 400,
       invalid("svg_path", "exists", "")},
      {"an update sending its own stored path", "full", "PUT", "/api/v1/svg/" + id,
       R"({"name":"Renamed","svg_path":")" + map_path + R"("})", 400, invalid("svg_path", "svg_path", "")},
      {"an update of a missing picture", "full", "PUT", "/api/v1/svg/999", R"({"name":"x","svg_path":"svg-1"})", 404,
       kNotFound},
      {"get of a missing picture", "plain", "GET", "/api/v1/svg/999", "", 404, kNotFound},
      {"a blank name", "full", "POST", "/api/v1/svg", R"({"name":" \t","svg_path":"svg-1"})", 400,
       invalid("name", "not_only_spaces-custom", "")},
      {"251 characters", "full", "POST", "/api/v1/svg", R"({"name":")" + std::string(251, 'n') + R"("})", 400,
       invalid("name", "max", "250")},
      {"a body of the wrong types", "full", "POST", "/api/v1/svg", R"({"name":5})", 400,
       [] {
         // This answer has one key more than error_of writes: "error", the decoder's text with the
         // offending value and field.
         json j = error_of("bad request", 400, "Bad request", "received unexpected data types");
         j["error"] = "json: cannot unmarshal number 5 into field RequestSVG.name of type string";
         return j;
       }()},
      {"order by a column outside the list", "plain", "GET", "/api/v1/svg?order_by=svg_path", "", 400,
       invalid("order_by", "oneof", "name author create_date update_date")},
      {"ids missing", "full", "DELETE", "/api/v1/svg", "", 400, invalid("ids", "required", "")},
      {"id 0", "plain", "GET", "/api/v1/svg/0", "", 400, invalid("id", "required", "")},
  };
  // EXPECT lets the remaining cases run after a failure, and `what` tells which one failed. A case
  // with an empty body is sent without a Content-Type.
  for (const auto& c : cases) {
    Answer a;
    if (std::string(c.method) == "UPLOAD") {
      a = upload(c.path, c.caller, "object", c.body, "<svg/>");
    } else if (c.body.empty()) {
      a = send(c.method, c.path, c.caller);
    } else {
      a = send(c.method, c.path, c.caller, c.body, {{"Content-Type", "application/json"}});
    }
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.json, c.answer) << c.what << ": " << a.body;
    }
    // The name handed out must pass the same form check whatever the sent file name was, even for
    // a part named just ".svg".
    if (c.status == 200 && std::string(c.method) == "UPLOAD") {
      EXPECT_TRUE(internal::repository::IsSvgUploadName(a.json["path"].get<std::string>())) << a.body;
    }
  }
  EXPECT_EQ(storage.stored(), stored_before);  // nothing stored by the refused creates and updates
  // "Map" and "Other"; the accepted uploads of the table parked files but made no rows.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM svg"), 2);
  EXPECT_EQ(db.text("SELECT name || ' ' || svg_path FROM svg WHERE id = " + id), "Map " + map_path);

  // A rename to a taken name: the new file stays stored, the picture keeps its old one.
  auto taken = send("PUT", "/api/v1/svg/" + id, "full", R"({"name":"Other","svg_path":")" + parked() + R"("})",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json, kExists);
  // The file is stored before the name conflict shows up, so the count goes from two to three.
  EXPECT_EQ(storage.stored().size(), stored_before.size() + 1);
  EXPECT_EQ(db.text("SELECT svg_path FROM svg WHERE id = " + id), map_path);
  // "Map" is still taken, because the refused rename left the first picture's name alone.
  auto dup = create(R"({"name":"Map","svg_path":")" + parked() + R"("})");
  EXPECT_EQ(dup.json, kExists);
}

// Compares raw body text, since parsed values would hide the differences: a JSON library may write
// 1e2 as 100.0, 1.50 as 1.5, or reorder an object's keys.
TEST_F(Svgs, AreaValuesComeBackByteForByte) {
  // The object case has an escaped quote and a closing brace inside a string, so finding the end
  // of the value by counting braces without regard to strings would cut it short.
  struct Case {
    const char* what;
    std::string member;  // the text after "area_values": (empty: no member)
    std::string answered;
  } cases[] = {
      {"absent", "", "null"},
      {"null", "null", "null"},
      {"an object", R"({ "b": 1.50, "a" : [1, {"x":"y\"}"}] })", R"({ "b": 1.50, "a" : [1, {"x":"y\"}"}] })"},
      {"a list", R"([ 3, "a\\b", true ])", R"([ 3, "a\\b", true ])"},
      {"a number", "1e2", "1e2"},
      {"a text", R"("\u00e9t\u00e9")", R"("\u00e9t\u00e9")"},
  };
  // Numbers the names "pic 1" to "pic 6"; a repeated name would be refused as already existing.
  int n = 0;
  for (const auto& c : cases) {
    std::string body = R"({"name":"pic )" + std::to_string(++n) + R"(", "svg_path": ")" + parked() + "\"";
    if (!c.member.empty()) body += R"(, "area_values":)" + c.member;
    body += "}";
    auto made = create(body);
    ASSERT_EQ(made.status, 200) << c.what << ": " << made.body;
    // The trailing ,"svg_path" pins the end of the value, so surplus bytes after it fail the
    // search too. It also fixes the order of the two members.
    EXPECT_NE(made.body.find("\"area_values\":" + c.answered + ",\"svg_path\""), std::string::npos)
        << c.what << ": " << made.body;
    // The create's answer could merely echo the request; a second read shows that the stored text
    // is unchanged as well.
    auto got = send("GET", "/api/v1/svg/" + std::to_string(made.json["svg"]["id"].get<std::uint64_t>()), "plain");
    EXPECT_NE(got.body.find("\"area_values\":" + c.answered + ",\"svg_path\""), std::string::npos)
        << c.what << ": " << got.body;
    std::vector<std::string> keys;
    for (auto it = made.json["svg"].begin(); it != made.json["svg"].end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"area_values", "create_date", "id", "name", "owner_id", "svg_path",
                                              "update_date"}));
  }
  // Absent and explicit null both answer null, yet differ in the table: of the six rows just one
  // holds SQL NULL.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM svg WHERE area_values IS NULL"), 1);
}

TEST_F(Svgs, ListSearchOrderOwnersDeleteAndAudit) {
  // The upload is always made by "full", while `caller` creates the picture. The owner is the
  // creator: "Plain 100" belongs to user 9 though user 7 uploaded its file. The name goes into the
  // JSON unescaped, so it must hold no quote or backslash.
  auto add = [&](const std::string& name, const std::string& caller) {
    auto a = create(R"({"name":")" + name + R"(","svg_path":")" + parked() + R"("})", caller);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["svg"]["id"].get<std::uint64_t>();
  };
  auto a = add("100% Blue", "full");   // owner 7, Zorina
  auto b = add("Plain 100", "super");  // owner 9, Root
  auto c = add("Edited", "full");
  // Written past the routes, so the search text is filled in by hand, no audit record arises, and
  // owner 42 has no row in the users mirror.
  db.exec("INSERT INTO svg (name, svg_path, owner_id, search) VALUES ('Ghost', 'svg/1', 42, 'ghost')");
  // Changes the dashboard's mirror but not the manager, so the new name in the answer proves where
  // owners are read from.
  db.exec("UPDATE app_users_read_only SET last_name = 'Abc' WHERE id = 9");

  auto list = send("GET", "/api/v1/svg", "plain");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json["total"], 4);
  EXPECT_EQ(list.json["rows"][0]["name"], "Ghost");  // newest first
  EXPECT_EQ(list.json["rows"][3]["id"], a);
  json root = testing::owner_answer(testing::kSuperUser);
  root["last_name"] = "Abc";  // as the mirror holds it now
  // One entry per known owner: user 7 appears once for two pictures, and 42 is missing without
  // failing the list.
  EXPECT_EQ(list.json["users"], json({{"7", testing::owner_answer(testing::kFullUser)}, {"9", root}}));
  auto by_author = send("GET", "/api/v1/svg?order_by=author&order_direction=ASC", "plain");
  std::vector<std::uint64_t> order;
  for (const auto& r : by_author.json["rows"]) order.push_back(r["id"]);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], b);                                                             // Abc Root R
  // Both have the same author, so either order is right; Ghost, with no known author, is left for
  // the last place.
  EXPECT_TRUE((order[1] == a && order[2] == c) || (order[1] == c && order[2] == a));  // Zorina Anna B
  // %25 arrives as "%", so the search is for "0%". Taken as a wildcard it would also find "Plain
  // 100" and the total would be 2.
  auto percent = send("GET", "/api/v1/svg?search=0%25", "plain");
  EXPECT_EQ(percent.json["total"], 1);
  EXPECT_EQ(percent.json["rows"][0]["id"], a);
  EXPECT_EQ(send("GET", "/api/v1/svg?search=PLAIN", "plain").json["total"], 1);
  // As a wildcard "_" would match all four rows; as plain text it is in none of the names.
  EXPECT_EQ(send("GET", "/api/v1/svg?search=_", "plain").json["total"], 0);
  // Without a direction the order is ascending: "100% Blue", "Edited", "Ghost", "Plain 100", so
  // offset 1 gives "Edited".
  EXPECT_EQ(send("GET", "/api/v1/svg?limit=1&offset=1&order_by=name", "plain").json["rows"][0]["name"], "Edited");

  // An update stores the fresh upload and drops the replaced file after the answer.
  const std::string old_path = db.text("SELECT svg_path FROM svg WHERE id = " + std::to_string(c));
  auto edited = send("PUT", "/api/v1/svg/" + std::to_string(c), "full",
                     R"({"name":"Edited 2","svg_path":")" + parked() + R"(","area_values":{"k":1}})",
                     {{"Content-Type", "application/json"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json["svg"]["owner_id"], 7);
  EXPECT_NE(edited.json["svg"]["svg_path"], old_path);
  ASSERT_TRUE(::tools::testing::eventually([&] { return !storage.stored().contains(old_path); }));

  // A picture placed on a layer: the settings item goes with it; 999 is ignored; one stored file goes.
  db.exec(
      "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1); "
      "INSERT INTO settings_item (layer_id, type, svg_id, payload) VALUES (1, 'svg', " +
      std::to_string(a) + ", '{}')");
  // Read before the delete, which takes the row and its path away.
  const std::string a_path = db.text("SELECT svg_path FROM svg WHERE id = " + std::to_string(a));
  // Counted after the wait for the replaced file, so its late removal cannot pass for this
  // delete's.
  const auto files = storage.stored().size();
  auto del = send("DELETE", "/api/v1/svg?ids=" + std::to_string(a) + "&ids=999", "full");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings_item"), 0);
  ASSERT_TRUE(::tools::testing::eventually([&] { return storage.stored().size() == files - 1; }));
  EXPECT_FALSE(storage.stored().contains(a_path));
  // The fake notes a request before removing files, so the note is there once the file is gone. A
  // single path in it shows that 999 added nothing.
  EXPECT_EQ(storage.taken().back(), "DELETE " + a_path);
  EXPECT_EQ(send("DELETE", "/api/v1/svg?ids=999", "full").status, 200);

  // Waits for five records or more; a surplus one already captured then fails the exact
  // comparison.
  ASSERT_TRUE(::tools::testing::eventually([&] { return audited().size() >= 5; }));
  auto id = [](std::uint64_t v) { return " id=" + std::to_string(v); };
  // The records carry the login, so the caller "super" appears as "root". An edit is logged with
  // the new name, a delete with the name the picture had, and deleting the missing 999 leaves no
  // record.
  EXPECT_EQ(audited(), (std::vector<std::string>{
                           "full SVGCreate" + id(a) + " name=100% Blue", "root SVGCreate" + id(b) + " name=Plain 100",
                           "full SVGCreate" + id(c) + " name=Edited", "full SVGEdit" + id(c) + " name=Edited 2",
                           "full SVGDelete" + id(a) + " name=100% Blue"}));
}

struct ShortLivedUploads : Svgs {
  ShortLivedUploads() : Svgs(std::chrono::milliseconds(50)) {}
};

TEST_F(ShortLivedUploads, CreateAfterTheUploadsLifetimeCreatesNothing) {
  const std::string name = parked();
  // Waits for the file itself to vanish rather than sleeping a fixed time, so the create below
  // surely comes after the expiry.
  ASSERT_TRUE(::tools::testing::eventually([&] { return !std::filesystem::exists(dir.path() / "tmp" / name); }));
  auto late = create(R"({"name":"late","svg_path":")" + name + R"("})");
  EXPECT_EQ(late.status, 400);
  // The same answer as for a well-formed name that was never uploaded: the form is accepted, the
  // file is not there.
  EXPECT_EQ(late.json, invalid("svg_path", "exists", ""));
  // The missing file stops the create before either the table or the storage is touched.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM svg"), 0);
  EXPECT_TRUE(storage.stored().empty());
}

}  // namespace
}  // namespace dashboard::api::http::client_api::svg
